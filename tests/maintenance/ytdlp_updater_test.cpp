/*
 * Exercises updating yt-dlp from the outside, in the order an update runs: comparing versions,
 * choosing a download from an index answer, unpacking the package out of a zip or tar.gz, and
 * putting a staged copy into use at start. The archive tests build their input in memory or read
 * it from Qt resources, and unpack into temporary folders. The activation tests run real Python
 * copies of the installed package and are skipped where that package or an interpreter is absent.
 * They share the fixed folders ytdlp_dir() and ytdlp_staging_dir(), so two of them must not run at
 * once on the same user data folder.
 */
#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <zip.h>

#include "core/config.h"
#include "core/errors.h"
#include "maintenance/archive.h"
#include "maintenance/ytdlp_updater.h"
#include "media/ytdlp_locate.h"

using namespace tolv;

namespace {

// Source of the copies used by the activation tests. The path follows Debian's layout; where it
// does not exist, the fixture skips those tests.
const QString DEBIAN_YTDLP = QStringLiteral("/usr/lib/python3/dist-packages/yt_dlp");

// One entry for make_zip. A name ending in '/' becomes a folder entry and its data is ignored;
// with symlink set, data holds the link's target.
struct Member {
    std::string name;
    std::string data;
    bool symlink = false;
};

// Builds the zip on disk and returns its bytes, read before the temporary folder is deleted on
// return. libzip does not copy the members' data: it reads the buffers during zip_close, so
// `members` has to stay alive and unchanged until then.
QByteArray make_zip(const std::vector<Member>& members) {
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("a.zip")));
    int err = 0;
    zip_t* za = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    for (const Member& m : members) {
        if (!m.name.empty() && m.name.back() == '/') {
            zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
        // With ZIP_FL_OVERWRITE a repeated name replaces the earlier entry instead of failing, so
        // this helper cannot produce an archive with duplicate names.
        const zip_int64_t idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        EXPECT_GE(idx, 0) << m.name;
        // A zip keeps the Unix mode in the upper 16 bits of the external attributes. 0120777 is
        // the symlink type (0120000) plus permissions 0777; without it the entry would be a plain
        // file containing the target's path.
        if (m.symlink)
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
    }
    EXPECT_EQ(zip_close(za), 0);
    QFile f(QFile::decodeName(path));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

// A .tar.gz made at build time by Python's tarfile (the writer source archives come from), with
// the members under one top folder as in a source release (tests/maintenance/data).
QByteArray tar_fixture(const QString& name) {
    QFile f(QStringLiteral(":/tar/") + name);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    return f.readAll();
}

// Lists files and links relative to `root`, sorted so that tests can compare against a fixed list
// whatever order the file system gives. Folders are walked but not listed, so an empty folder does
// not show up.
QStringList files_under(const QString& root) {
    QStringList out;
    QDir base(root);
    std::function<void(const QString&)> walk = [&](const QString& d) {
        for (const QFileInfo& fi :
             QDir(d).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
            // isDir() follows links, so the second check is what keeps the walk from leaving
            // `root` through a linked folder; such a link is listed as an entry instead.
            if (fi.isDir() && !fi.isSymLink())
                walk(fi.absoluteFilePath());
            else
                out << base.relativeFilePath(fi.absoluteFilePath());
        }
    };
    walk(root);
    out.sort();
    return out;
}

// A copy of Debian's yt_dlp package in `dir`, with its version set to `version` and, when
// `broken`, an entry file that fails on import.
enum class Copy { Works, Broken, Hangs };

// Leaves the package at dir/yt_dlp, the layout Python needs when `dir` is on its module path. The
// ASSERT macros require a void function and return from this helper alone, so the calling test
// continues after a failure here.
void make_copy(const QString& dir, const QString& version, Copy kind) {
    QDir().mkpath(dir);
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-r"), DEBIAN_YTDLP, dir + QStringLiteral("/")});
    ASSERT_TRUE(cp.waitForFinished(30000));
    ASSERT_EQ(cp.exitCode(), 0);
    QFile v(dir + QStringLiteral("/yt_dlp/version.py"));
    ASSERT_TRUE(v.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The whole file is replaced, so the names besides __version__ must be supplied too: yt_dlp's
    // own modules import them from version.py.
    v.write(QStringLiteral(
                "__version__ = '%1'\nRELEASE_GIT_HEAD = ''\nVARIANT = None\nUPDATE_HINT = None\nCHANNEL = 'stable'\n")
                .arg(version)
                .toUtf8());
    v.close();
    // Replacing the package's entry file makes the import itself fail or stall, while version.py
    // stays readable. The 120 second sleep far outlasts the waits in the tests, so a hanging copy
    // cannot finish by chance.
    if (kind != Copy::Works) {
        QFile i(dir + QStringLiteral("/yt_dlp/__init__.py"));
        ASSERT_TRUE(i.open(QIODevice::WriteOnly | QIODevice::Truncate));
        i.write(kind == Copy::Broken ? "raise ImportError('this copy is broken')\n" : "import time\ntime.sleep(120)\n");
    }
}

// Shorthand for the two common kinds. Passing a Copy value still selects the other overload,
// because a scoped enum does not convert to bool.
void make_copy(const QString& dir, const QString& version, bool broken = false) {
    make_copy(dir, version, broken ? Copy::Broken : Copy::Works);
}

bool have_debian_ytdlp() {
    return QFileInfo(DEBIAN_YTDLP + QStringLiteral("/__init__.py")).isFile();
}

}  // namespace

TEST(YtdlpVersions, CompareAsNumberSequences) {
    // Parts compare as numbers, so 10 beats 9 and 03 equals 3. A part with letters counts as 0:
    // 2024.1.1rc equals 2024.1.0 and is therefore older than 2024.1.1. An empty version equals 0.
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"2024.3.10", "2024.03.10", 0},
        {"2024.10.1", "2024.9.30", 1},
        {"2024.1", "2024.1.1", -1},
        {"2024.1.1rc", "2024.1.1", -1},
        {"2024.1.rc", "2024.1.1", -1},
        {"2023.03.04", "2099.1.1", -1},
        {"2024.03.10.232800", "2024.3.10", 1},
        {"", "0", 0},
        {"2024.1.1rc", "2024.1.0", 0},
    };
    for (const Case& c : cases) {
        const int r = compare_versions(QString::fromLatin1(c.a), QString::fromLatin1(c.b));
        // Reduces the result to -1, 0 or 1, since just its sign matters. The swapped call below
        // must give the opposite sign, which an ordering needs to be consistent.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        const int back = compare_versions(QString::fromLatin1(c.b), QString::fromLatin1(c.a));
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

// info.version selects the entry in "releases". The source archive is listed before the wheel
// there, so taking the first file would fail the test, and the upper-case digests must come back
// in lower case.
TEST(YtdlpIndex, ChoosesWheelThenSourceArchiveFromTheLatestRelease) {
    const auto answer = nlohmann::json::parse(R"({
      "info": {"version": "2099.1.1"},
      "releases": {
        "2023.1.1": [{"filename": "old.whl", "url": "https://files.example/old.whl", "digests": {"sha256": "00"}}],
        "2099.1.1": [
          {"filename": "yt-dlp-2099.1.1.tar.gz", "url": "https://files.example/src.tar.gz", "digests": {"sha256": "AA"}},
          {"filename": "yt_dlp-2099.1.1-py3-none-any.whl", "url": "https://files.example/w.whl", "digests": {"sha256": "BB"}}]},
      "urls": [{"filename": "top.whl", "url": "https://files.example/top.whl"}]})");
    IndexRelease r = read_index_answer(answer);
    EXPECT_EQ(r.version, QStringLiteral("2099.1.1"));
    EXPECT_EQ(r.url, QStringLiteral("https://files.example/w.whl"));
    EXPECT_EQ(r.sha256, QStringLiteral("bb"));

    auto only_src = answer;
    // Index 1 is the wheel; with it gone, the source archive is the remaining choice.
    only_src["releases"]["2099.1.1"].erase(1);
    r = read_index_answer(only_src);
    EXPECT_EQ(r.filename, QStringLiteral("yt-dlp-2099.1.1.tar.gz"));
    EXPECT_EQ(r.sha256, QStringLiteral("aa"));

    // No files listed for the version: the top-level list serves, without a digest.
    auto empty = answer;
    empty["releases"]["2099.1.1"] = nlohmann::json::array();
    r = read_index_answer(empty);
    EXPECT_EQ(r.url, QStringLiteral("https://files.example/top.whl"));
    EXPECT_TRUE(r.sha256.isEmpty());

    auto none = answer;
    // The release has a file, but of neither usable kind, so the url stays empty. The top-level
    // wheel is still in this answer and is not taken: that list serves when the release's own list
    // is empty, not when it is merely unsuitable.
    none["releases"]["2099.1.1"] = nlohmann::json::array({{{"filename", "x.exe"}, {"url", "https://e/x.exe"}}});
    EXPECT_TRUE(read_index_answer(none).url.isEmpty());
    // An answer that is not an object gives an empty release rather than an exception.
    EXPECT_TRUE(read_index_answer(nlohmann::json::array()).version.isEmpty());
}

// Three outcomes are told apart: a path starting at the package folder for a member to write, an
// empty string for one to skip, and a RuntimeError for one that condemns the archive. A ".." is
// refused even where the result would stay inside the destination, as in yt_dlp/../evil.py.
TEST(YtdlpArchive, MemberPaths) {
    const QString pkg = QStringLiteral("yt_dlp");
    struct Case {
        const char* member;
        const char* kept;  // nullptr: refused
    } cases[] = {
        {"yt_dlp/__init__.py", "yt_dlp/__init__.py"},
        {"yt_dlp/extractor/youtube.py", "yt_dlp/extractor/youtube.py"},
        {"yt-dlp-2099.1.1/yt_dlp/version.py", "yt_dlp/version.py"},  // a source archive's top folder
        {"yt_dlp/./a//b.py", "yt_dlp/a/b.py"},
        {"yt_dlp/", ""},  // folder entry
        {"yt_dlp/sub/", ""},
        {"foo_yt_dlp/x.py", ""},  // names that merely contain the package's name
        {"yt_dlp_extra/x.py", ""},
        {"not-yt_dlp/x.py", ""},
        {"yt_dlp-2099.1.1.dist-info/RECORD", ""},
        {"yt_dlp/../evil.py", nullptr},
        {"../yt_dlp/evil.py", nullptr},
        {"/yt_dlp/evil.py", nullptr},
        {"C:/yt_dlp/evil.py", nullptr},
        {"yt_dlp\\..\\evil.py", nullptr},
    };
    for (const Case& c : cases) {
        const QString member = QString::fromLatin1(c.member);
        // Tests the pointer, not the text: "" means skipped without error, nullptr means an
        // exception is expected.
        if (!c.kept) {
            EXPECT_THROW(package_member_path(member, pkg), RuntimeError) << c.member;
        } else {
            EXPECT_EQ(package_member_path(member, pkg), QString::fromLatin1(c.kept)) << c.member;
        }
    }
}

TEST(YtdlpArchive, ZipTakesOnlyThePackageAndSkipsLinks) {
    const QByteArray zip = make_zip({{"yt_dlp/", ""},
                                     {"yt_dlp/__init__.py", "init"},
                                     {"yt_dlp/sub/mod.py", "mod"},
                                     {"yt_dlp/link.py", "/etc/passwd", true},
                                     {"foo_yt_dlp/x.py", "x"},
                                     {"yt_dlp-1.dist-info/METADATA", "meta"}});
    QTemporaryDir dest;
    // The second argument is false for a zip and true for a tar.gz. The result counts files
    // written: the folder entry, the link and the two members outside the package add nothing.
    // link.py has an acceptable path, so its link mode is the sole reason to leave it out.
    EXPECT_EQ(extract_package(zip, false, QStringLiteral("yt_dlp"), dest.path()), 2);
    EXPECT_EQ(files_under(dest.path()),
              (QStringList{QStringLiteral("yt_dlp/__init__.py"), QStringLiteral("yt_dlp/sub/mod.py")}));
    QFile f(dest.filePath(QStringLiteral("yt_dlp/sub/mod.py")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("mod"));
}

TEST(YtdlpArchive, UnsafeMembersRefuseTheArchiveAndWriteNothingOutside) {
    QTemporaryDir root;
    // Nested two deep so that a climbing member would land where the test can look:
    // dest/inner/yt_dlp/../../evil.py resolves to dest/evil.py. The check in `root` covers one
    // level further up.
    const QString dest = root.filePath(QStringLiteral("dest/inner"));
    QDir().mkpath(dest);
    const QByteArray zip = make_zip({{"yt_dlp/__init__.py", "ok"}, {"yt_dlp/../../evil.py", "evil"}});
    EXPECT_THROW(extract_package(zip, false, QStringLiteral("yt_dlp"), dest), RuntimeError);
    EXPECT_FALSE(QFile::exists(root.filePath(QStringLiteral("evil.py"))));
    EXPECT_FALSE(QFile::exists(root.filePath(QStringLiteral("dest/evil.py"))));

    EXPECT_THROW(extract_package(QByteArray("not a zip at all"), false, QStringLiteral("yt_dlp"), dest), RuntimeError);
    // Starts with the two gzip signature bytes, so the failure has to come from reading the
    // stream.
    EXPECT_THROW(extract_package(QByteArray("\x1f\x8b not gzip"), true, QStringLiteral("yt_dlp"), dest), RuntimeError);
}

TEST(YtdlpArchive, CapsMembersAndUnpackedSize) {
    std::vector<Member> many;
    // Running up to and including the limit gives one member too many. All of them lie outside the
    // package, so the cap must count every entry, not just those that would be written.
    for (int i = 0; i <= ARCHIVE_MAX_MEMBERS; ++i) many.push_back({"yt_dlp-1.dist-info/f" + std::to_string(i), ""});
    QTemporaryDir dest;
    try {
        extract_package(make_zip(many), false, QStringLiteral("yt_dlp"), dest.path());
        ADD_FAILURE() << "an archive with too many members was accepted";
    } catch (const RuntimeError& e) {
        // The text is checked because a RuntimeError for another reason, such as an unreadable
        // zip, would otherwise pass.
        EXPECT_NE(std::string(e.what()).find("more than"), std::string::npos) << e.what();
    }
    // A small zip that unpacks beyond the cap (zeros compress to almost nothing).
    const std::string big(static_cast<size_t>(ARCHIVE_MAX_UNPACKED / 2 + 1), '\0');
    QTemporaryDir dest2;
    EXPECT_THROW(extract_package(make_zip({{"yt_dlp/a.py", big}, {"yt_dlp/b.py", big}}), false,
                                 QStringLiteral("yt_dlp"), dest2.path()),
                 RuntimeError);
}

TEST(YtdlpArchive, SourceTarGz) {
    // setup.py, yt_dlp/__init__.py, a long name (pax header) and a link to /etc/passwd
    const QByteArray tgz = tar_fixture(QStringLiteral("source.tar.gz"));
    QTemporaryDir dest;
    // Two files count: __init__.py and the one with the long name. setup.py is outside the package
    // and the link is skipped.
    EXPECT_EQ(extract_package(tgz, true, QStringLiteral("yt_dlp"), dest.path()), 2);
    EXPECT_EQ(files_under(dest.path()),
              (QStringList{QStringLiteral("yt_dlp/__init__.py"),
                           QStringLiteral("yt_dlp/") + QString(120, QLatin1Char('x')) + QStringLiteral("/deep.py")}));
    const QByteArray evil = tar_fixture(QStringLiteral("climbing.tar.gz"));  // yt_dlp/../../evil.py
    EXPECT_THROW(extract_package(evil, true, QStringLiteral("yt_dlp"), dest.path()), RuntimeError);
    // Cut short.
    EXPECT_THROW(extract_package(tgz.left(tgz.size() / 2), true, QStringLiteral("yt_dlp"), dest.path()), RuntimeError);
}

// ---- activation at start --------------------------------------------------------------

class YtdlpActivation : public ::testing::Test {
  protected:
    // A skip here keeps the test body from running. The folders are cleared first because they are
    // fixed paths: a copy left by an interrupted run would otherwise decide the outcome.
    void SetUp() override {
        if (!have_debian_ytdlp()) GTEST_SKIP() << "Debian's yt-dlp package is not installed";
        if (python_for_copy().isEmpty()) GTEST_SKIP() << "no Python 3 interpreter";
        QDir(ytdlp_dir()).removeRecursively();
        QDir(ytdlp_staging_dir()).removeRecursively();
    }
    // GoogleTest calls this after a failed assertion as well, so one test's copies do not reach
    // the next.
    void TearDown() override {
        QDir(ytdlp_dir()).removeRecursively();
        QDir(ytdlp_staging_dir()).removeRecursively();
    }
};

TEST_F(YtdlpActivation, StagedCopyIsPromotedAndRuns) {
    make_copy(ytdlp_dir(), QStringLiteral("2000.1.1"));
    // Written with leading zeros and compared as text below, so the version must be reported
    // exactly as version.py has it.
    make_copy(ytdlp_staging_dir(), QStringLiteral("2099.01.01"));
    activate_updated_ytdlp(true);
    EXPECT_FALSE(QFileInfo::exists(ytdlp_staging_dir()));
    EXPECT_EQ(ytdlp_copy_version(ytdlp_dir()), QStringLiteral("2099.01.01"));
    // A python_path equal to the copy's folder shows that the command runs the promoted copy;
    // installed_version() then has to agree.
    const YtDlpCommand cmd = ytdlp_command();
    EXPECT_EQ(cmd.python_path, ytdlp_dir());
    EXPECT_EQ(installed_version(), QStringLiteral("2099.01.01"));
    // Nothing of the old copy or the work folders is left beside it.
    const QStringList left = QDir(user_data_dir()).entryList({QStringLiteral("ytdlp*")}, QDir::Dirs | QDir::Hidden);
    EXPECT_EQ(left, QStringList{QStringLiteral("ytdlp")});
}

TEST_F(YtdlpActivation, IncompleteStagedCopyIsNeitherPromotedNorDeleted) {
    make_copy(ytdlp_dir(), QStringLiteral("2000.1.1"));
    QDir().mkpath(ytdlp_staging_dir() + QStringLiteral("/yt_dlp"));
    // The temporary QFile creates an empty file and closes it at the end of the statement. The
    // staged folder thus holds no more than an empty version.py.
    QFile(ytdlp_staging_dir() + QStringLiteral("/yt_dlp/version.py")).open(QIODevice::WriteOnly);
    activate_updated_ytdlp(true);
    EXPECT_TRUE(QFileInfo::exists(ytdlp_staging_dir() + QStringLiteral("/yt_dlp/version.py")));
    EXPECT_EQ(ytdlp_copy_version(ytdlp_dir()), QStringLiteral("2000.1.1"));
}

// There is no earlier copy to fall back on here. The failed staged copy must vanish from both
// folders, since one left in ytdlp_dir() could be chosen by ytdlp_command().
TEST_F(YtdlpActivation, BrokenStagedCopyLeavesNoCopyAndTheShippedOneRuns) {
    make_copy(ytdlp_staging_dir(), QStringLiteral("2099.1.1"), /*broken=*/true);
    activate_updated_ytdlp(true);
    EXPECT_FALSE(QFileInfo::exists(ytdlp_dir()));
    EXPECT_FALSE(QFileInfo::exists(ytdlp_staging_dir()));
    const YtDlpCommand cmd = ytdlp_command();
    EXPECT_TRUE(cmd.python_path.isEmpty());  // the yt-dlp on the search path
    // A machine may have no yt-dlp on its search path; then there is no version to ask for.
    if (cmd.valid()) {
        EXPECT_NE(installed_version(), QStringLiteral("2099.1.1"));
    }
}

TEST_F(YtdlpActivation, ACopyThatHangsIsTriedForABoundedTimeOffTheCallersThread) {
    make_copy(ytdlp_dir(), QStringLiteral("2099.1.1"), Copy::Hangs);
    QElapsedTimer t;
    t.start();
    // In the background: back at once; ending the program stops the trial and keeps the copy
    // (being cut short says nothing about it).
    QThread* trial = try_active_ytdlp_in_background();
    EXPECT_LT(t.elapsed(), 1000);
    // Gives the trial time to get going. It must still be running afterwards, as the import sleeps
    // for 120 seconds.
    QThread::msleep(300);
    EXPECT_FALSE(trial->isFinished());
    stop_ytdlp_trial(trial);
    EXPECT_TRUE(trial->isFinished());
    // Measured from before the trial began: stopping has to cut the import short rather than wait
    // for it.
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_TRUE(is_complete_ytdlp_copy(ytdlp_dir()));
    // Tried to its end: a copy that does not answer in time is not used.
    t.restart();
    try_active_ytdlp(1500);
    // The lower bound shows that the copy got its full 1500 ms, less some timer slack; the upper
    // one shows that the sleeping import was not waited out.
    EXPECT_GE(t.elapsed(), 1400);
    EXPECT_LT(t.elapsed(), 6000);
    EXPECT_FALSE(QFileInfo::exists(ytdlp_dir()));
}

TEST_F(YtdlpActivation, ChildProcessesNeverPromoteOrDelete) {
    // A broken active copy and a newer staged one give activation reason both to delete and to
    // promote. With false it must do neither; both versions stay readable because breaking a copy
    // touches just __init__.py.
    make_copy(ytdlp_dir(), QStringLiteral("2000.1.1"), /*broken=*/true);
    make_copy(ytdlp_staging_dir(), QStringLiteral("2099.1.1"));
    activate_updated_ytdlp(false);
    EXPECT_EQ(ytdlp_copy_version(ytdlp_dir()), QStringLiteral("2000.1.1"));
    EXPECT_EQ(ytdlp_copy_version(ytdlp_staging_dir()), QStringLiteral("2099.1.1"));
}

TEST(YtdlpAutoCheck, OncePerDayAndOnlyWhenOn) {
    QTemporaryDir dir;
    Settings s(dir.filePath(QStringLiteral("settings.json")));
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    // Each half isolates one condition. Here no check is recorded, so the switch being off is what
    // prevents it; further down the switch is on and today's date is what prevents it. A null
    // return means no check was started.
    s.update(SettingsChanges().set<Key::auto_update_ytdlp>(false).set<Key::last_ytdlp_check>(""));
    EXPECT_EQ(maybe_auto_update_ytdlp(s), nullptr);
    // A check that did not run must not be recorded, or turning the switch on later the same day
    // would find the day already used. Qt treats a null and an empty string as equal here.
    EXPECT_EQ(s.get<Key::last_ytdlp_check>(), QString());
    s.update(SettingsChanges().set<Key::auto_update_ytdlp>(true).set<Key::last_ytdlp_check>(today));
    EXPECT_EQ(maybe_auto_update_ytdlp(s), nullptr);
    // A due check (it reaches the index) is covered by the services test.
}
