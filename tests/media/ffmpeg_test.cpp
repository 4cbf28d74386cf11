#include "media/ffmpeg.h"

#include <thread>

#include <httplib.h>
#include <zip.h>

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/config.h"
#include "core/logging.h"
#include "support/qt_printers.h"
#include "support/stand_in.h"

using namespace tolv;

namespace {

// Restores PATH and forgets the remembered folder around each test.
class FfmpegTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_path_ = qgetenv("PATH");
        _reset_ffmpeg_for_tests();
        QDir(FFMPEG_DIR()).removeRecursively();
    }
    void TearDown() override {
        qputenv("PATH", old_path_);
        _reset_ffmpeg_for_tests();
        QDir(FFMPEG_DIR()).removeRecursively();
    }
    // PATH holding only a folder with the basic tools, no ffmpeg. On Windows the folders of the
    // search path without an ffmpeg stay too: they hold the DLLs that programs load.
    void path_without_ffmpeg() {
        QStringList dirs{QDir::toNativeSeparators(empty_.path())};
#ifdef _WIN32
        for (const QString& d : QString::fromLocal8Bit(old_path_).split(QDir::listSeparator(), Qt::SkipEmptyParts))
            if (!QFileInfo::exists(QDir(d).filePath(QStringLiteral("ffmpeg.exe")))) dirs << d;
#endif
        qputenv("PATH", QFile::encodeName(dirs.join(QDir::listSeparator())));
    }

    // A program at `path` (".exe" added on Windows when it is named ffmpeg): a copy of this test
    // program, which says "fake ffmpeg" while the stand-in lives.
    void make_exe(QString path) {
#ifdef _WIN32
        if (QFileInfo(path).fileName() == QLatin1String("ffmpeg")) path += QStringLiteral(".exe");
#endif
        ASSERT_TRUE(test::StandIn::copy_to(path)) << path.toStdString();
    }
    QByteArray old_path_;
    QTemporaryDir empty_;
};

// A zip archive with the given members (name -> content) written with libzip.
bool write_zip(const QString& path, const std::vector<std::pair<std::string, std::string>>& members) {
    int err = 0;
    zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) return false;
    for (const auto& [name, content] : members) {
        if (!name.empty() && name.back() == '/') {
            zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
        if (zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(src);
            zip_discard(za);
            return false;
        }
    }
    return zip_close(za) == 0;
}

QStringList tree(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST_F(FfmpegTest, OnSearchPathLeavesPathAlone) {
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (exe.isEmpty()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto dir = find_ffmpeg();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, QFileInfo(exe).absolutePath());
    EXPECT_EQ(qgetenv("PATH"), old_path_);
    EXPECT_FALSE(QFileInfo::exists(FFMPEG_DIR()));  // nothing fetched or unpacked
}

TEST_F(FfmpegTest, NestedUnpackedBuildIsFoundAndPutOnPath) {
    path_without_ffmpeg();
    EXPECT_FALSE(find_ffmpeg().has_value());
    const QString nested = FFMPEG_DIR() + QStringLiteral("/ffmpeg-7.1-essentials_build/bin");
    make_exe(nested + QStringLiteral("/ffmpeg"));
    make_exe(FFMPEG_DIR() + QStringLiteral("/ffmpeg-7.1-essentials_build/doc/readme/ffmpeg.txt"));
    const auto dir = find_ffmpeg();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(QDir(*dir).absolutePath(), QDir(nested).absolutePath());
    EXPECT_TRUE(qgetenv("PATH").startsWith(QFile::encodeName(QDir::toNativeSeparators(*dir)) +
                                           QDir::listSeparator().toLatin1()));
    // Remembered: asking again does not grow PATH.
    const QByteArray path_now = qgetenv("PATH");
    EXPECT_EQ(find_ffmpeg(), dir);
    EXPECT_EQ(qgetenv("PATH"), path_now);
    // A child started afterwards finds it on the inherited PATH.
    QTemporaryDir scratch;
    const test::StandIn fake(scratch.path(), "out fake ffmpeg\\n\n");
    QProcess sh;
#ifdef _WIN32
    sh.start(QStringLiteral("cmd.exe"), {QStringLiteral("/c"), QStringLiteral("ffmpeg")});
#else
    sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("ffmpeg")});
#endif
    ASSERT_TRUE(sh.waitForFinished(10000));
    EXPECT_EQ(sh.readAllStandardOutput().trimmed(), QByteArray("fake ffmpeg"));
    // A remembered folder that has gone is looked up afresh.
    QDir(FFMPEG_DIR()).removeRecursively();
    EXPECT_FALSE(find_ffmpeg().has_value());
}

TEST_F(FfmpegTest, ParentsBeforeChildren) {
    QTemporaryDir root;
    make_exe(root.filePath(QStringLiteral("a/deep/er/ffmpeg")));
    make_exe(root.filePath(QStringLiteral("b/ffmpeg")));
    EXPECT_EQ(_find_unpacked(root.path(), ffmpeg_exe_name()), root.filePath(QStringLiteral("a/deep/er")));
    make_exe(root.filePath(QStringLiteral("ffmpeg")));
    EXPECT_EQ(_find_unpacked(root.path(), ffmpeg_exe_name()), QDir(root.path()).absolutePath());
    EXPECT_FALSE(_find_unpacked(root.filePath(QStringLiteral("missing")), ffmpeg_exe_name()).has_value());
}

TEST_F(FfmpegTest, EnsureOffWindowsNeverFetches) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows fetches";
#else
    path_without_ffmpeg();
    EXPECT_FALSE(ensure_ffmpeg().has_value());
    EXPECT_FALSE(QFileInfo::exists(FFMPEG_DIR()));
#endif
}

TEST(FfmpegZip, MemberPathsAreMadeSafe) {
    const std::pair<const char*, const char*> cases[] = {
        {"ffmpeg-7.1/bin/ffmpeg.exe", "ffmpeg-7.1/bin/ffmpeg.exe"},
        {"../evil.txt", "evil.txt"},
        {"a/../../b/evil.txt", "a/b/evil.txt"},
        {"/etc/evil.txt", "etc/evil.txt"},
        {"C:\\Windows\\evil.txt", "Windows/evil.txt"},
        {"\\\\server\\share\\x", "server/share/x"},
        {"./a/./b", "a/b"},
        {"..", ""},
        {"/", ""},
        {"d:", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(_safe_member_path(QString::fromLatin1(in)), QString::fromLatin1(out)) << in;
}

TEST(FfmpegZip, ExtractionStaysInsideItsFolder) {
    QTemporaryDir tmp;
    const QString zip = tmp.filePath(QStringLiteral("build.zip"));
    ASSERT_TRUE(write_zip(zip, {{"ffmpeg-7.1/", ""},
                                {"ffmpeg-7.1/bin/ffmpeg.exe", "EXE"},
                                {"../escape1.txt", "1"},
                                {"ffmpeg-7.1/../../escape2.txt", "2"},
                                {"/tmp/escape3.txt", "3"},
                                {"C:\\escape4.txt", "4"}}));
    const QString dest = tmp.filePath(QStringLiteral("box/_ffmpeg"));
    ASSERT_TRUE(extract_zip(zip, dest));
    // Parent steps are dropped one by one, so a member keeps the rest of its path.
    EXPECT_EQ(tree(dest).join(QLatin1Char(' ')).toStdString(),
              "escape1.txt escape4.txt ffmpeg-7.1/bin/ffmpeg.exe ffmpeg-7.1/escape2.txt tmp/escape3.txt");
    // Nothing beside the folder, nothing in the system's temporary folder.
    EXPECT_EQ(tree(tmp.filePath(QStringLiteral("box"))).filter(QStringLiteral("_ffmpeg/")).size(), 5);
    EXPECT_EQ(tree(tmp.filePath(QStringLiteral("box"))).size(), 5);
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/escape3.txt")) &&
                 read_all(QStringLiteral("/tmp/escape3.txt")) == "3");
    EXPECT_EQ(read_all(dest + QStringLiteral("/ffmpeg-7.1/bin/ffmpeg.exe")), QByteArray("EXE"));
    // A member whose target is a link pointing outside must not write through it.
    const QString outside = tmp.filePath(QStringLiteral("outside.txt"));
    ASSERT_TRUE(QFile::link(outside, dest + QStringLiteral("/link.txt")));
    const QString zip2 = tmp.filePath(QStringLiteral("link.zip"));
    ASSERT_TRUE(write_zip(zip2, {{"link.txt", "through"}}));
    ASSERT_TRUE(extract_zip(zip2, dest));
    EXPECT_FALSE(QFileInfo::exists(outside));
    EXPECT_EQ(read_all(dest + QStringLiteral("/link.txt")), QByteArray("through"));

    QFile junk(tmp.filePath(QStringLiteral("junk.zip")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("this is not a zip archive");
    junk.close();
    EXPECT_FALSE(extract_zip(junk.fileName(), tmp.filePath(QStringLiteral("junk"))));
}

// The checksum cases run over real https in tests/maintenance (services_test); here, without
// a certificate, a plain http link is refused before anything is asked of the server.
TEST(FfmpegFetch, APlainHttpLinkIsRefusedUnasked) {
    QTemporaryDir tmp;
    std::atomic<int> asked{0};
    httplib::Server srv;
    srv.set_post_routing_handler([&](const httplib::Request&, httplib::Response&) { ++asked; });
    srv.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    const int port = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::yield();  // a stop before the listening starts would be lost
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port) + QLatin1String(FFMPEG_ARCHIVE_PATH);
    const QString dest = tmp.filePath(QStringLiteral("dest"));
    const FfmpegFetch got = _fetch_build(url, dest, QStringLiteral("ffmpeg.exe"));
    EXPECT_FALSE(got.dir.has_value());
    EXPECT_TRUE(got.why.startsWith(QStringLiteral("its checksum could not be fetched: "))) << got.why.toStdString();
    EXPECT_EQ(asked.load(), 0);
    EXPECT_TRUE(tree(dest).isEmpty());
    srv.stop();
    t.join();
}
