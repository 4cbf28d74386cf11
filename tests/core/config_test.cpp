#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/app_info.h"
#include "core/config.h"
#include "core/logging.h"
#include "platform/fs.h"
#include "platform/small_file.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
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

// A value of the wrong type for a key does not compile.
template <Key K, class V>
concept settable = requires(Settings& s, V&& v) { s.set<K>(std::forward<V>(v)); };
static_assert(settable<Key::max_concurrent, int> && settable<Key::integration_port, long long>);
static_assert(!settable<Key::max_concurrent, const char*> && !settable<Key::max_concurrent, bool> &&
              !settable<Key::max_concurrent, double>);
static_assert(settable<Key::clipboard_monitor, bool> && !settable<Key::clipboard_monitor, int> &&
              !settable<Key::clipboard_monitor, const char*>);
static_assert(settable<Key::download_dir, QString> && settable<Key::download_dir, const char*> &&
              !settable<Key::download_dir, int> && !settable<Key::download_dir, bool> &&
              !settable<Key::download_dir, std::string>);
static_assert(settable<Key::recent_save_dirs, QStringList> && !settable<Key::recent_save_dirs, int>);
static_assert(settable<Key::category_paths, FolderMap> && !settable<Key::category_paths, QString>);
static_assert(std::same_as<decltype(std::declval<Settings&>().get<Key::connections>()), long long> &&
              std::same_as<decltype(std::declval<Settings&>().get<Key::theme>()), QString>);

}  // namespace

TEST_F(SettingsTest, FirstStartWritesEveryKeyInTableOrder) {
    Settings s(file());
    const ojson stored = read_back();
    std::vector<std::string> keys, expected;
    for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
    for (auto it = settings_defaults().begin(); it != settings_defaults().end(); ++it) expected.push_back(it.key());
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(keys.size(), 31u);
    EXPECT_EQ(stored["_qorm_layout_migrated"], true);
    EXPECT_EQ(stored["download_dir"], QDir::home().filePath("Downloads").toStdString());
    // The whole first file, members in this order: what every earlier version wrote, with
    // connections_per_server added after connections.
    ojson first = ojson::parse(R"({
        "download_dir": "", "max_concurrent": 3, "connections": 8, "connections_per_server": 8, "speed_limit": "",
        "cookies_file": "",
        "cookies_from_browser": "", "clipboard_monitor": true, "show_download_box": true, "category_paths": {},
        "recent_save_dirs": [], "custom_categories": [], "categorize_into_folders": true, "minimize_to_tray": true,
        "close_to_tray": true, "auto_start": false, "start_minimized": true, "notify_on_complete": true,
        "auto_resume_on_start": true, "verify_tls": true, "use_aria2": false, "auto_check_updates": true,
        "last_update_check": "", "auto_update_ytdlp": true, "last_ytdlp_check": "", "isolate_downloads": true,
        "theme": "dark", "integration_enabled": true, "integration_port": 17865, "integration_token": "",
        "_qorm_layout_migrated": true})");
    first["download_dir"] = QDir::home().filePath("Downloads").toStdString();
    EXPECT_EQ(stored, first);
    EXPECT_FALSE(QFileInfo::exists(file() + ".tmp"));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(SettingsTest, FileFormatIsTwoSpaceIndentedAsciiWithEscapes) {
    Settings s(file());
    s.set<Key::download_dir>("/tmp/Zoë/下载");
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    EXPECT_TRUE(text.contains("\"download_dir\": \"/tmp/Zo\\u00eb/\\u4e0b\\u8f7d\""));
    EXPECT_TRUE(text.startsWith("{\n  \"download_dir\""));
    Settings again(file());
    EXPECT_EQ(again.get<Key::download_dir>(), QStringLiteral("/tmp/Zoë/下载"));
}

TEST_F(SettingsTest, UnknownKeysAreDroppedAndStoredValuesKeptUnchecked) {
    write(R"({"bogus": 1, "max_concurrent": "7", "theme": null, "connections": [1]})");
    Settings s(file());
    EXPECT_EQ(s.stored_value(Key::max_concurrent), "7");
    EXPECT_TRUE(s.stored_value(Key::theme).is_null());
    EXPECT_EQ(s.stored_value(Key::connections), ojson::array({1}));
    EXPECT_FALSE(read_back().contains("bogus"));
}

// Every file that is not one JSON object of reasonable depth: a stray comma, no object, a
// truncated save, bytes that are not UTF-8, nesting far beyond anything the program writes.
std::vector<QByteArray> damaged_files() {
    const int deep = 100000;
    return {
        R"({"download_dir": "/srv/media", "max_concurrent": 5,})",
        "[1,2,3]",
        "\"text\"",
        R"({"download_dir": "/srv/me)",
        "{\"download_dir\": \"/srv/\xff\xfe\"}",
        "{\"category_paths\": " + QByteArray(deep, '[') + QByteArray(deep, ']') + "}",
        "{\"recent_save_dirs\": [" + QByteArray(deep, '{').replace("{", "{\"a\":") + "1" + QByteArray(deep, '}') + "]}",
    };
}

QStringList siblings(const QString& file) {
    const QFileInfo info(file);
    return info.absoluteDir().entryList({info.fileName() + "*"}, QDir::Files | QDir::Hidden, QDir::Name);
}

QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST_F(SettingsTest, DamagedFileIsMovedAsideWithAWarningBeforeDefaultsAreWritten) {
    reset_logging_for_tests();
    const QString log = dir.filePath("test.log");
    setup_logging_at(log);
    for (const QByteArray& text : damaged_files()) {
        const std::string label = text.left(60).toStdString();
        write(text);
        Settings s(file());
        EXPECT_EQ(s.get<Key::max_concurrent>(), 3) << label;
        EXPECT_EQ(s.get<Key::download_dir>(), default_download_dir()) << label;
        // The damaged bytes are kept, byte for byte, under the promised name...
        const QString aside = s.damaged_copy();
        ASSERT_TRUE(QRegularExpression(QRegularExpression::escape(file()) + R"(\.damaged-\d{8}-\d{6}(-\d+)?$)")
                        .match(aside)
                        .hasMatch())
            << aside.toStdString();
        EXPECT_EQ(read_all(aside), text) << label;
        // ... the log says where, and the file is now a whole one with the defaults.
        EXPECT_TRUE(read_all(log).contains("WARNING [tolv.settings] settings file " + file().toUtf8() + " is damaged"));
        EXPECT_TRUE(read_all(log).contains(aside.toUtf8())) << label;
        EXPECT_EQ(read_back()["max_concurrent"], 3) << label;
        EXPECT_EQ(read_back()["_qorm_layout_migrated"], true) << label;
        QFile::remove(aside);
        EXPECT_EQ(siblings(file()), QStringList{"settings.json"}) << label;
    }
    // Two damaged files within one second keep both copies.
    write("{,");
    Settings first(file());
    write("{,,");
    Settings second(file());
    EXPECT_NE(first.damaged_copy(), second.damaged_copy());
    EXPECT_EQ(read_all(first.damaged_copy()), "{,");
    EXPECT_EQ(read_all(second.damaged_copy()), "{,,");
    reset_logging_for_tests();
}

TEST_F(SettingsTest, EmptyOrMissingFileIsNoDamage) {
    for (const QByteArray& text : {QByteArray(), QByteArray(" \n")}) {
        write(text);
        Settings s(file());
        EXPECT_TRUE(s.damaged_copy().isEmpty());
        EXPECT_EQ(siblings(file()), QStringList{"settings.json"});
        EXPECT_EQ(read_back()["_qorm_layout_migrated"], true);
    }
}

TEST_F(SettingsTest, ReadOnlyStoreNeverTouchesTheFile) {
    const QByteArray unmigrated = R"({"download_dir": "/srv/media", "integration_port": 17993, "max_concurrent": 5})";
    std::vector<QByteArray> files = damaged_files();
    files.push_back(unmigrated);
    for (const QByteArray& text : files) {
        const std::string label = text.left(60).toStdString();
        write(text);
        Settings s(file(), /*migrate=*/true, SettingsAccess::ReadOnly);
        EXPECT_FALSE(s.writable());
        s.set<Key::speed_limit>("1 MB/s");
        s.update(SettingsChanges().set<Key::connections>(4));
        const QString token = s.ensure_token();
        // Changes hold in memory; the file, and nothing beside it, is ever written.
        EXPECT_EQ(s.get<Key::speed_limit>(), "1 MB/s");
        EXPECT_EQ(s.get<Key::connections>(), 4);
        EXPECT_EQ(s.ensure_token(), token);
        EXPECT_EQ(s.get<Key::integration_port>(), 17865) << label;  // the migrations ran, in memory
        EXPECT_EQ(read_all(file()), text) << label;
        EXPECT_EQ(siblings(file()), QStringList{"settings.json"}) << label;
    }
    EXPECT_EQ(Settings(file(), true, SettingsAccess::ReadOnly).get<Key::max_concurrent>(), 5);
}

TEST_F(SettingsTest, BecomingTheWriterRereadsKeepsChangesAndDealsWithDamage) {
    {  // The file changed since it was read: the newer file counts, plus what was set meanwhile.
        write(R"({"max_concurrent": 5, "_qorm_layout_migrated": true})");
        Settings s(file(), true, SettingsAccess::ReadOnly);
        s.set<Key::speed_limit>("2 MB/s");
        write(R"({"max_concurrent": 6, "connections": 12, "_qorm_layout_migrated": true})");
        // Temporary files that earlier saves left behind are cleared.
        for (const char* stale : {".tmp", ".4242-1.tmp"}) {
            QFile f(file() + stale);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        EXPECT_TRUE(s.become_writer());
        EXPECT_TRUE(s.writable());
        EXPECT_EQ(s.get<Key::max_concurrent>(), 6);
        EXPECT_EQ(read_back()["connections"], 12);
        EXPECT_EQ(read_back()["speed_limit"], "2 MB/s");
        EXPECT_EQ(siblings(file()), QStringList{"settings.json"});
        s.set<Key::connections>(3);
        EXPECT_EQ(read_back()["connections"], 3);
    }
    {  // A damaged file is moved aside only now, by the writer.
        const QByteArray text = R"({"max_concurrent": 5,})";
        write(text);
        Settings s(file(), true, SettingsAccess::ReadOnly);
        EXPECT_TRUE(s.damaged_copy().isEmpty());
        EXPECT_EQ(read_all(file()), text);
        EXPECT_TRUE(s.become_writer());
        EXPECT_EQ(read_all(s.damaged_copy()), text);
        EXPECT_EQ(read_back()["_qorm_layout_migrated"], true);
        QFile::remove(s.damaged_copy());
    }
#ifndef _WIN32
    if (::geteuid() != 0) {  // A damaged file that cannot be moved aside is never written over.
        const QByteArray text = R"({"max_concurrent": 5,})";
        write(text);
        Settings s(file(), true, SettingsAccess::ReadOnly);
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        EXPECT_FALSE(s.become_writer());
        s.set<Key::connections>(3);
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        EXPECT_FALSE(s.writable());
        EXPECT_EQ(read_all(file()), text);
    }
#endif
}

TEST_F(SettingsTest, ReloadTakesANewerFileAndKeepsValuesWhenTheFileIsGoneOrDamaged) {
    write(R"({"max_concurrent": 5})");
    Settings s(file(), true, SettingsAccess::ReadOnly);
    s.set<Key::speed_limit>("1 MB/s");
    write(R"({"max_concurrent": 6, "connections": 12})");
    s.reload();
    EXPECT_EQ(s.get<Key::max_concurrent>(), 6);
    EXPECT_EQ(s.get<Key::connections>(), 12);
    EXPECT_EQ(s.get<Key::speed_limit>(), "1 MB/s");  // set here, never saved: still in force
    for (const QByteArray& text : {QByteArray(R"({"max_concurrent": 7,})"), QByteArray()}) {
        write(text);
        s.reload();
        EXPECT_EQ(s.get<Key::max_concurrent>(), 6);
        EXPECT_EQ(s.get<Key::connections>(), 12);
        EXPECT_EQ(read_all(file()), text);
    }
}

TEST_F(SettingsTest, ReloadGoesByTheFilesBytes) {
    // Without the migration's key, so the migration's in-memory change shows whether a reload
    // still gives what parsing the file gives.
    const QByteArray five = R"({"max_concurrent": 5, "connections": 4})";
    const QByteArray nine = R"({"max_concurrent": 9, "connections": 4})";
    write(five);
    Settings s(file(), true, SettingsAccess::ReadOnly);
    s.set<Key::speed_limit>("1 MB/s");  // set here, never saved
    const auto as_parsed = [&] {
        ojson v = Settings(file(), false, SettingsAccess::ReadOnly).snapshot();
        v["speed_limit"] = "1 MB/s";
        return v;
    };
    for (int round = 0; round < 2; ++round) {  // the same bytes again: the same values
        s.reload();
        EXPECT_EQ(s.snapshot(), as_parsed());
        EXPECT_EQ(s.get<Key::max_concurrent>(), 5);
    }
    // Other bytes of the same length with the same modification time still count as a change.
    const QDateTime when = QFileInfo(file()).lastModified();
    write(nine);
    {
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
    }
    s.reload();
    EXPECT_EQ(s.get<Key::max_concurrent>(), 9);
    EXPECT_EQ(s.snapshot(), as_parsed());
    write(five);  // back to bytes read before
    s.reload();
    EXPECT_EQ(s.get<Key::max_concurrent>(), 5);
    EXPECT_EQ(s.snapshot(), as_parsed());
    // A damaged or missing file after bytes read before still changes nothing.
    write(R"({"max_concurrent": 7,})");
    s.reload();
    QFile::remove(file());
    s.reload();
    EXPECT_EQ(s.get<Key::max_concurrent>(), 5);
    EXPECT_EQ(s.get<Key::speed_limit>(), "1 MB/s");
}

TEST_F(SettingsTest, TwoWritersNeverShareATemporaryFile) {
    // Two stores saving one file at once (two threads here; a process of their own elsewhere):
    // every save lands whole, so the file always parses and the last save of each is kept.
    const QString bulk(256 * 1024, QLatin1Char('x'));  // large saves widen the window two writers could share
    int torn = 0;
    for (int round = 0; round < 4; ++round) {
        Settings a(file());
        Settings b(file());
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done) {
                const QByteArray text = read_all(file());
                if (!text.isEmpty() && !ojson::parse(text.toStdString(), nullptr, false).is_object()) ++torn;
            }
        });
        std::thread wa([&] {
            for (int i = 0; i < 100; ++i) a.set<Key::speed_limit>(QStringLiteral("a%1").arg(i) + bulk);
        });
        std::thread wb([&] {
            for (int i = 0; i < 100; ++i) b.set<Key::cookies_file>(QStringLiteral("b%1").arg(i) + bulk);
        });
        wa.join();
        wb.join();
        done = true;
        reader.join();
        const ojson last = read_back();
        EXPECT_TRUE(last["speed_limit"] == ("a99" + bulk).toStdString() ||
                    last["cookies_file"] == ("b99" + bulk).toStdString());
        EXPECT_EQ(siblings(file()), QStringList{"settings.json"});
    }
    EXPECT_EQ(torn, 0);
}

TEST_F(SettingsTest, GetIntConversions) {
    struct Case {
        const char* stored;
        long long expected;
    } cases[] = {
        {"2.9", 2},
        {"-2.9", -2},
        {"\"12\"", 12},
        {"\" 5 \"", 5},
        {"\"abc\"", 3},
        {"\"2.5\"", 3},
        {"null", 3},
        {"[]", 3},
        {"true", 1},
        {"7", 7},
        {"1e300", 3},
        {"-1e300", 3},
        {"18446744073709551615", 3},  // no 64-bit whole number
    };
    for (const auto& c : cases) {
        write(QByteArray("{\"max_concurrent\": ") + c.stored + "}");
        Settings s(file(), false);
        EXPECT_EQ(s.get<Key::max_concurrent>(), c.expected) << c.stored;
    }
}

TEST_F(SettingsTest, GetBoolFollowsTruthiness) {
    struct Case {
        const char* stored;
        bool expected;
    } cases[] = {
        {"false", false}, {"0", false},   {"0.0", false}, {"\"\"", false},     {"[]", false}, {"{}", false},
        {"null", false},  {"true", true}, {"1", true},    {"\"false\"", true}, {"[0]", true}, {"{\"a\":0}", true},
    };
    for (const auto& c : cases) {
        write(QByteArray("{\"clipboard_monitor\": ") + c.stored + "}");
        Settings s(file(), false);
        EXPECT_EQ(s.get<Key::clipboard_monitor>(), c.expected) << c.stored;
    }
}

TEST_F(SettingsTest, LayoutMigrationRunsOnceAndMovesOnlyTheLegacyFolder) {
    write(QStringLiteral(R"({"download_dir": "%1", "categorize_into_folders": false})")
              .arg(QDir::home().filePath("Downloads/./Tolvane/"))
              .toUtf8());
    {
        Settings s(file());
        EXPECT_EQ(s.get<Key::download_dir>(), default_download_dir());
        EXPECT_TRUE(s.get<Key::categorize_into_folders>());
        EXPECT_TRUE(s.get<Key::_qorm_layout_migrated>());
        s.update(
            SettingsChanges().set<Key::categorize_into_folders>(false).set<Key::download_dir>(legacy_download_dir()));
    }
    Settings again(file());  // already migrated: nothing changes
    EXPECT_FALSE(again.get<Key::categorize_into_folders>());
    EXPECT_EQ(again.get<Key::download_dir>(), legacy_download_dir());

    write(R"({"download_dir": "/srv/media", "categorize_into_folders": false})");
    Settings other(file());
    EXPECT_EQ(other.get<Key::download_dir>(), "/srv/media");
    EXPECT_TRUE(other.get<Key::categorize_into_folders>());
}

TEST_F(SettingsTest, PortNormalisation) {
    struct Case {
        const char* stored;
        ojson expected_stored;
        long long expected_read;
    } cases[] = {
        {"17993", 17865, 17865}, {"0", 17865, 17865},       {"17870", 17870, 17870},
        {"17874", 17874, 17874}, {"\"abc\"", "abc", 17865},
    };
    for (const auto& c : cases) {
        write(QByteArray("{\"integration_port\": ") + c.stored + "}");
        Settings s(file());
        EXPECT_EQ(s.stored_value(Key::integration_port), c.expected_stored) << c.stored;
        EXPECT_EQ(s.get<Key::integration_port>(), c.expected_read) << c.stored;
    }
}

TEST_F(SettingsTest, EnsureTokenIsStableThirtyTwoHexDigits) {
    Settings s(file());
    const QString a = s.ensure_token();
    const QString b = s.ensure_token();
    EXPECT_EQ(a, b);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(a).hasMatch()) << a.toStdString();
    EXPECT_EQ(Settings(file()).get<Key::integration_token>(), a);
    QTemporaryDir other;
    Settings s2(other.filePath("settings.json"));
    EXPECT_NE(s2.ensure_token(), a);
}

TEST_F(SettingsTest, ASaveWaitsOutAReaderThatHoldsTheFileForAMoment) {
    // Another program reading the file (a scanner, an editor) may hold it open without delete
    // sharing, and Windows refuses to replace a file held so: the save tries again for a moment
    // instead of losing the change. Elsewhere the replace never waits.
    Settings s(file());
    s.set<Key::speed_limit>("1 KB/s");
    QFile held(file());
    ASSERT_TRUE(held.open(QIODevice::ReadOnly));
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        held.close();
    });
    s.set<Key::speed_limit>("2 KB/s");
    closer.join();
    EXPECT_EQ(Settings(file(), false).get<Key::speed_limit>(), "2 KB/s");
    EXPECT_EQ(siblings(file()), QStringList{"settings.json"});
}

TEST_F(SettingsTest, SaveNeverLeavesATornFile) {
    Settings s(file());
    // A stale temporary file from an interrupted save does not disturb the real file.
    write("{}");
    QFile stale(file() + ".tmp");
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("{\"max_conc");
    stale.close();
    EXPECT_EQ(Settings(file(), false).get<Key::max_concurrent>(), 3);

    // Concurrent writers and readers: every read of the file parses, readers see whole values.
    // The reader reads as our own readers do, through a handle that lets a save replace the file
    // (on Windows a plain handle would refuse the replace for as long as it is open).
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            if (const auto text = platform::read_small_file(file(), 1 << 20).bytes) {
                const auto doc = ojson::parse(text->toStdString(), nullptr, false);
                EXPECT_TRUE(doc.is_object());
            }
            const auto v = s.stored_value(Key::speed_limit);
            EXPECT_TRUE(v.is_string());
        }
    });
    for (int i = 0; i < 200; ++i) s.set<Key::speed_limit>(QStringLiteral("%1 KB/s").arg(i));
    done = true;
    reader.join();
    EXPECT_EQ(Settings(file(), false).get<Key::speed_limit>(), "199 KB/s");
}

// The data folder: under XDG_DATA_HOME (else ~/.local/share), on Windows under LOCALAPPDATA
// (else the home folder's AppData/Local).
TEST(Paths, DataFolderFollowsThePlatformsDataVariable) {
#ifdef _WIN32
    const char* var = "LOCALAPPDATA";
    const QString fallback = QStringLiteral("AppData/Local/Tolvane");
#else
    const char* var = "XDG_DATA_HOME";
    const QString fallback = QStringLiteral(".local/share/Tolvane");
#endif
    const QString data = qEnvironmentVariable(var);
    ASSERT_FALSE(data.isEmpty());
    EXPECT_EQ(user_data_dir(), QDir(QDir::fromNativeSeparators(data)).filePath("Tolvane"));
    EXPECT_TRUE(QFileInfo(user_data_dir()).isDir());
    EXPECT_EQ(db_path(), QDir(user_data_dir()).filePath("downloads.db"));
    EXPECT_EQ(settings_path(), QDir(user_data_dir()).filePath("settings.json"));
    qputenv(var, "");
    EXPECT_EQ(user_data_dir(), QDir::home().filePath(fallback));
    qputenv(var, data.toLocal8Bit());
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
