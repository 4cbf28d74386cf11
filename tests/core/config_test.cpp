#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/app_info.h"
#include "core/config.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace tolv;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString file() const { return dir.filePath(QStringLiteral("settings.json")); }

    void write(const QByteArray& text) {
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    ojson read_back() const {
        QFile f(file());
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return ojson::parse(f.readAll().toStdString());
    }
};

}  // namespace

TEST_F(SettingsTest, FirstStartWritesEveryKeyInTableOrder) {
    Settings s(file());
    const ojson stored = read_back();
    std::vector<std::string> keys, expected;
    for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
    for (auto it = settings_defaults().begin(); it != settings_defaults().end(); ++it) expected.push_back(it.key());
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(keys.size(), 30u);
    EXPECT_EQ(stored["_qorm_layout_migrated"], true);
    EXPECT_EQ(stored["download_dir"], QDir::home().filePath("Downloads").toStdString());
    EXPECT_FALSE(QFileInfo::exists(file() + ".tmp"));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(SettingsTest, FileFormatIsTwoSpaceIndentedAsciiWithEscapes) {
    Settings s(file());
    s.set("download_dir", "/tmp/Zoë/下载");
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    EXPECT_TRUE(text.contains("\"download_dir\": \"/tmp/Zo\\u00eb/\\u4e0b\\u8f7d\""));
    EXPECT_TRUE(text.startsWith("{\n  \"download_dir\""));
    Settings again(file());
    EXPECT_EQ(again.get_str("download_dir"), QStringLiteral("/tmp/Zoë/下载"));
}

TEST_F(SettingsTest, UnknownKeysAreDroppedAndStoredValuesKeptUnchecked) {
    write(R"({"bogus": 1, "max_concurrent": "7", "theme": null, "connections": [1]})");
    Settings s(file());
    EXPECT_TRUE(s.get("bogus").is_null());
    EXPECT_EQ(s.get("bogus", 42), 42);
    EXPECT_EQ(s.get("max_concurrent"), "7");
    EXPECT_TRUE(s.get("theme").is_null());
    EXPECT_EQ(s.get("connections"), ojson::array({1}));
    EXPECT_FALSE(read_back().contains("bogus"));
}

TEST_F(SettingsTest, MalformedOrNonObjectFilesReadAsDefaults) {
    for (const char* text : {"{not json", "[1,2,3]", "\"text\"", ""}) {
        write(text);
        Settings s(file(), /*migrate=*/false);
        EXPECT_EQ(s.get_int("max_concurrent"), 3) << text;
        EXPECT_EQ(s.get_str("theme"), "dark") << text;
    }
}

TEST_F(SettingsTest, GetIntConversions) {
    struct Case {
        const char* stored;
        long long expected;
    } cases[] = {
        {"2.9", 2}, {"-2.9", -2}, {"\"12\"", 12}, {"\" 5 \"", 5}, {"\"abc\"", 3}, {"\"2.5\"", 3},
        {"null", 3}, {"[]", 3},   {"true", 1},    {"7", 7},
        {"1e300", 3}, {"-1e300", 3}, {"18446744073709551615", 3},  // no 64-bit whole number
    };
    for (const auto& c : cases) {
        write(QByteArray("{\"max_concurrent\": ") + c.stored + "}");
        Settings s(file(), false);
        EXPECT_EQ(s.get_int("max_concurrent"), c.expected) << c.stored;
    }
    Settings s(file(), false);
    EXPECT_EQ(s.get_int("no_such_key"), 0);
}

TEST_F(SettingsTest, GetBoolFollowsTruthiness) {
    struct Case {
        const char* stored;
        bool expected;
    } cases[] = {
        {"false", false}, {"0", false}, {"0.0", false}, {"\"\"", false}, {"[]", false}, {"{}", false},
        {"null", false},  {"true", true}, {"1", true},  {"\"false\"", true}, {"[0]", true}, {"{\"a\":0}", true},
    };
    for (const auto& c : cases) {
        write(QByteArray("{\"clipboard_monitor\": ") + c.stored + "}");
        Settings s(file(), false);
        EXPECT_EQ(s.get_bool("clipboard_monitor"), c.expected) << c.stored;
    }
}

TEST_F(SettingsTest, LayoutMigrationRunsOnceAndMovesOnlyTheLegacyFolder) {
    write(QStringLiteral(R"({"download_dir": "%1", "categorize_into_folders": false})")
              .arg(QDir::home().filePath("Downloads/./Tolvane/"))
              .toUtf8());
    {
        Settings s(file());
        EXPECT_EQ(s.get_str("download_dir"), default_download_dir());
        EXPECT_TRUE(s.get_bool("categorize_into_folders"));
        EXPECT_TRUE(s.get_bool("_qorm_layout_migrated"));
        s.update({{"categorize_into_folders", false}, {"download_dir", legacy_download_dir().toStdString()}});
    }
    Settings again(file());  // already migrated: nothing changes
    EXPECT_FALSE(again.get_bool("categorize_into_folders"));
    EXPECT_EQ(again.get_str("download_dir"), legacy_download_dir());

    write(R"({"download_dir": "/srv/media", "categorize_into_folders": false})");
    Settings other(file());
    EXPECT_EQ(other.get_str("download_dir"), "/srv/media");
    EXPECT_TRUE(other.get_bool("categorize_into_folders"));
}

TEST_F(SettingsTest, PortNormalisation) {
    struct Case {
        const char* stored;
        ojson expected_stored;
        long long expected_read;
    } cases[] = {
        {"17993", 17865, 17865}, {"0", 17865, 17865}, {"17870", 17870, 17870}, {"17874", 17874, 17874},
        {"\"abc\"", "abc", 17865},
    };
    for (const auto& c : cases) {
        write(QByteArray("{\"integration_port\": ") + c.stored + "}");
        Settings s(file());
        EXPECT_EQ(s.get("integration_port"), c.expected_stored) << c.stored;
        EXPECT_EQ(s.get_int("integration_port"), c.expected_read) << c.stored;
    }
}

TEST_F(SettingsTest, EnsureTokenIsStableThirtyTwoHexDigits) {
    Settings s(file());
    const QString a = s.ensure_token();
    const QString b = s.ensure_token();
    EXPECT_EQ(a, b);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(a).hasMatch()) << a.toStdString();
    EXPECT_EQ(Settings(file()).get_str("integration_token"), a);
    QTemporaryDir other;
    Settings s2(other.filePath("settings.json"));
    EXPECT_NE(s2.ensure_token(), a);
}

TEST_F(SettingsTest, SaveNeverLeavesATornFile) {
    Settings s(file());
    // A stale temporary file from an interrupted save does not disturb the real file.
    write("{}");
    QFile stale(file() + ".tmp");
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("{\"max_conc");
    stale.close();
    EXPECT_EQ(Settings(file(), false).get_int("max_concurrent"), 3);

    // Concurrent writers and readers: every read of the file parses, readers see whole values.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            QFile f(file());
            if (f.open(QIODevice::ReadOnly)) {
                const auto doc = ojson::parse(f.readAll().toStdString(), nullptr, false);
                EXPECT_TRUE(doc.is_object());
            }
            const auto v = s.get("speed_limit");
            EXPECT_TRUE(v.is_string());
        }
    });
    for (int i = 0; i < 200; ++i) s.set("speed_limit", std::to_string(i) + " KB/s");
    done = true;
    reader.join();
    EXPECT_EQ(Settings(file(), false).get_str("speed_limit"), "199 KB/s");
}

TEST(Paths, DataFolderFollowsXdgDataHome) {
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    ASSERT_FALSE(data.isEmpty());
    EXPECT_EQ(user_data_dir(), QDir(data).filePath("Tolvane"));
    EXPECT_TRUE(QFileInfo(user_data_dir()).isDir());
    EXPECT_EQ(db_path(), QDir(user_data_dir()).filePath("downloads.db"));
    EXPECT_EQ(settings_path(), QDir(user_data_dir()).filePath("settings.json"));
    qputenv("XDG_DATA_HOME", "");
    EXPECT_EQ(user_data_dir(), QDir::home().filePath(".local/share/Tolvane"));
    qputenv("XDG_DATA_HOME", data.toLocal8Bit());
}

TEST(Paths, ExtensionCopyRefreshKeepsExtraFiles) {
    ASSERT_TRUE(QFileInfo(bundled_extension_dir()).isDir());
    const QString copy = ensure_extension_extracted();
    EXPECT_EQ(copy, installed_extension_dir());
    EXPECT_TRUE(QFileInfo::exists(QDir(copy).filePath("manifest.json")));
    QFile extra(QDir(copy).filePath("user-note.txt"));
    ASSERT_TRUE(extra.open(QIODevice::WriteOnly));
    extra.close();
    QFile manifest(QDir(copy).filePath("manifest.json"));
    ASSERT_TRUE(manifest.open(QIODevice::WriteOnly | QIODevice::Truncate));
    manifest.write("changed");
    manifest.close();
    ensure_extension_extracted();
    EXPECT_TRUE(extra.exists());
    ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
    EXPECT_NE(manifest.readAll(), QByteArray("changed"));
    EXPECT_FALSE(bundled_extension_version().isEmpty());
}
