// The updaters against fake services over real HTTPS under the real host names (started by
// services/run_with_services.sh in a private network namespace), with real widgets for the
// menu commands and the real program for the start-up steps.

#include <csignal>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <zip.h>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "../engines/engine_runner.h"
#include "core/app_info.h"
#include "core/config.h"
#include "core/database.h"
#include "core/logging.h"
#include "engines/isolation/children.h"
#include "engines/ytdlp_engine.h"
#include "maintenance/app_updater.h"
#include "maintenance/service_hosts.h"
#include "maintenance/ytdlp_updater.h"
#include "media/ffmpeg.h"
#include "manager/manager.h"
#include "media/ytdlp_locate.h"
#include "probes/remote_probe.h"
#include "support/test_media.h"
#include "ui/main_window.h"
#include "ui/update_controller.h"

using namespace tolv;

namespace {

// Both are read from the environment during static initialisation, before main runs, so they have
// to be set by whoever starts the program. SERVED holds the files the fake services answer with,
// FIXTURES the prepared index variants.
const QString SERVED = qEnvironmentVariable("TOLV_SERVICES_ROOT");
const QString FIXTURES = qEnvironmentVariable("TOLV_SERVICES_FIXTURES");

// Both folders are needed; with either one missing the tests skip instead of turning to real
// hosts.
bool in_services() {
    return !SERVED.isEmpty() && !FIXTURES.isEmpty();
}

// A macro rather than a function because GTEST_SKIP returns from the function it is written in. It
// has to stand directly in a test body or in SetUp.
#define NEED_SERVICES()                                                                  \
    if (!in_services())                                                                  \
    GTEST_SKIP() << "run through tests/maintenance/services/run_with_services.sh (fake " \
                    "services in a private network namespace)"

// `path` brings its own leading slash: host `h` and path `/a/b` give SERVED/h/a/b.
QString served(const QString& host, const QString& path) {
    return SERVED + QLatin1Char('/') + host + path;
}

// ASSERT_ leaves only this helper, not the test that called it, and it is why the helper returns
// void. Missing folders on the way are created.
void put(const QString& file, const QByteArray& data) {
    QDir().mkpath(QFileInfo(file).path());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << file.toStdString();
    f.write(data);
}

// The empty suffix removes the file itself, the others the companion files that change how the
// server answers for it, such as `.status` with an HTTP code or `.redirect` with a target. A
// companion left from an earlier case would spoil the next answer.
void drop(const QString& file) {
    for (const char* ext : {"", ".status", ".redirect", ".cut", ".delay", ".pace", ".stall"}) QFile::remove(file + QLatin1String(ext));
}

// A file that cannot be opened reads as empty, so comparing with expected content fails cleanly
// without a separate existence check.
QByteArray read_all(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The package index answers with one of the prepared variants.
void serve_index(const char* variant) {
    // Dropping comes before putting, so that a status or redirect from an earlier test does not
    // hide the new body.
    const QString file = served(package_index_host(), QString::fromLatin1(YTDLP_INDEX_PATH));
    drop(file);
    put(file, read_all(FIXTURES + QStringLiteral("/index/") + QString::fromLatin1(variant) + QStringLiteral(".json")));
}

// Shared by the tests that replace the list or put a `.status` or `.delay` companion next to it.
QString releases_file() {
    return served(release_api_host(), QStringLiteral("/repos/%1/releases").arg(release_repo()));
}

// Removes the active and the staged copy, after which installed_version() answers for the yt-dlp
// shipped with the program.
void clear_copies() {
    QDir(ytdlp_dir()).removeRecursively();
    QDir(ytdlp_staging_dir()).removeRecursively();
}

// Anything written outside the data folder's own copies by a hostile archive.
bool escaped_anywhere() {
    // Looks in the data folder itself, one level above it and in the home folder, the places where
    // a member name with `..` in it could end up.
    for (const QString& dir : {user_data_dir(), QFileInfo(user_data_dir()).path(), QDir::homePath()})
        if (QFile::exists(dir + QStringLiteral("/evil.py"))) return true;
    return false;
}

}  // namespace

// ---- yt-dlp from the package index ----------------------------------------------------

class YtdlpFromIndex : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running. GoogleTest still calls TearDown then,
    // which does no harm because removing absent folders is fine.
    void SetUp() override {
        NEED_SERVICES();
        if (python_for_copy().isEmpty()) GTEST_SKIP() << "no Python 3 interpreter";
        clear_copies();
    }
    void TearDown() override { clear_copies(); }
};

// Follows one release through its stages: staged while the old version stays in use, activated as
// at a program start, then used for a real download. The steps build on each other, so their order
// matters.
TEST_F(YtdlpFromIndex, NewReleaseIsStagedThenActivatedAndDownloadsRunWithIt) {
    serve_index("good");
    // Taken before any update, as the baseline that shows staging alone changes nothing.
    const QString shipped = installed_version();
    ASSERT_FALSE(shipped.isEmpty()) << "the shipped yt-dlp does not run";
    auto [changed, message] = update_ytdlp(false);
    EXPECT_TRUE(changed) << message.toStdString();
    EXPECT_EQ(message, QStringLiteral("Downloaded yt-dlp 2099.1.1. Restart the app to use it."));
    EXPECT_EQ(ytdlp_copy_version(ytdlp_staging_dir()), QStringLiteral("2099.1.1"));
    // The download went to the staging folder only; the folder of the active copy does not exist
    // yet.
    EXPECT_FALSE(QFileInfo::exists(ytdlp_dir()));
    EXPECT_EQ(installed_version(), shipped);  // nothing changes before the next start

    // Staged and equal to the latest: the check answers with the version in use.
    std::tie(changed, message) = update_ytdlp(false);
    EXPECT_FALSE(changed);
    EXPECT_EQ(message, QStringLiteral("yt-dlp is up to date (%1).").arg(shipped));

    // Stands in for the next program start: the staged copy becomes the active one and the staging
    // folder is gone.
    activate_updated_ytdlp(true);
    EXPECT_FALSE(QFileInfo::exists(ytdlp_staging_dir()));
    EXPECT_EQ(installed_version(), QStringLiteral("2099.1.1"));
    std::tie(changed, message) = update_ytdlp(false);
    EXPECT_EQ(message, QStringLiteral("yt-dlp is up to date (2099.1.1)."));
    // Forced, it stages the same release again.
    std::tie(changed, message) = update_ytdlp(true);
    EXPECT_TRUE(changed) << message.toStdString();

    // A real video download through the engine runs the new copy.
    const auto& media = tolv::test::test_media();
    // By now the update steps are checked, but a skip here still reports the whole test as skipped
    // when no test media can be made.
    if (!media.ok()) GTEST_SKIP() << media.error.toStdString();
    QTemporaryDir site, out;
    ASSERT_TRUE(tolv::test::copy_media(site.path()));
    tolv::test::MediaServer server(site.path());
    const YtDlpCommand cmd = ytdlp_command();
    // The command has to point at the active copy; otherwise the download below could succeed with
    // the shipped version and prove nothing.
    EXPECT_EQ(cmd.python_path, ytdlp_dir());
    Job j;
    j.id = 3;
    j.url = server.url(QStringLiteral("direct.mp4"));
    j.jtype = JobType::HLS;
    j.output_path = out.path();
    tolv::test::EngineRunner<YtDlpEngine> run(j);
    const auto ev = run.run(60000);
    // On "done" the event's detail is the path of the finished file, which the next line relies
    // on; on failure it is the text to show.
    EXPECT_EQ(ev.terminal, QStringLiteral("done")) << ev.detail.toStdString();
    EXPECT_TRUE(QFileInfo(ev.detail).isFile());
}

// Each bad release has to fail with its own reason, leave no staged copy or work folder, and not
// disturb the active one. The good update at the start gives the test something that could be
// broken.
TEST_F(YtdlpFromIndex, BadReleasesStageNothingAndTheActiveCopyKeepsWorking) {
    // An active copy from an earlier update.
    serve_index("good");
    ASSERT_TRUE(update_ytdlp(true).first);
    activate_updated_ytdlp(true);
    ASSERT_EQ(installed_version(), QStringLiteral("2099.1.1"));
    struct Case {
        const char* variant;
        const char* says;
    } cases[] = {
        {"bad-digest", "SHA-256"},
        {"no-digest", "no SHA-256 digest"},
        {"dotdot", "leads outside"},
        {"broken", "does not run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        serve_index(c.variant);
        // Forced, because an unforced check ends at "up to date" when the index offers nothing
        // newer than the active 2099.1.1, and the archive would never be looked at.
        const auto [changed, message] = update_ytdlp(true);
        EXPECT_FALSE(changed);
        EXPECT_TRUE(message.startsWith(QStringLiteral("Update failed: "))) << message.toStdString();
        EXPECT_TRUE(message.contains(QString::fromLatin1(c.says))) << message.toStdString();
        // Checked inside the loop, so a bad release that staged something is reported under its
        // own variant name.
        EXPECT_FALSE(QFileInfo::exists(ytdlp_staging_dir()));
        EXPECT_FALSE(escaped_anywhere());
        // No work folder is left behind either.
        EXPECT_EQ(QDir(user_data_dir()).entryList({QStringLiteral("ytdlp*")}, QDir::Dirs | QDir::Hidden),
                  QStringList{QStringLiteral("ytdlp")});
        EXPECT_EQ(installed_version(), QStringLiteral("2099.1.1"));
    }
}

// Covers a release offered only as a source archive, one older than the version in use, and an
// index that answers with an error or with something other than its usual data.
TEST_F(YtdlpFromIndex, SourceArchiveOlderReleaseAndUnreachableIndex) {
    serve_index("source-only");
    auto [changed, message] = update_ytdlp(false);
    EXPECT_TRUE(changed) << message.toStdString();
    EXPECT_EQ(ytdlp_copy_version(ytdlp_staging_dir()), QStringLiteral("2099.1.1"));
    // Back to the shipped version, so the "older" variant is compared with that and not with the
    // staged 2099.1.1.
    clear_copies();

    serve_index("older");
    std::tie(changed, message) = update_ytdlp(false);
    EXPECT_FALSE(changed);
    EXPECT_EQ(message, QStringLiteral("yt-dlp is up to date (%1).").arg(installed_version()));
    EXPECT_FALSE(QFileInfo::exists(ytdlp_staging_dir()));

    const QString index = served(package_index_host(), QString::fromLatin1(YTDLP_INDEX_PATH));
    // The companion file makes the server answer 503 although the index file itself is still
    // there.
    put(index + QStringLiteral(".status"), "503");
    std::tie(changed, message) = update_ytdlp(false);
    EXPECT_FALSE(changed);
    EXPECT_EQ(message, QStringLiteral("Couldn't reach PyPI: HTTP error 503"));
    // A web page instead of the index, with the status companion removed so it arrives as a normal
    // answer. The update reports it like an index it could not reach.
    put(index, "<html>maintenance</html>");
    QFile::remove(index + QStringLiteral(".status"));
    std::tie(changed, message) = update_ytdlp(false);
    EXPECT_TRUE(message.startsWith(QStringLiteral("Couldn't reach PyPI: "))) << message.toStdString();
}

// ---- the program's releases -----------------------------------------------------------

namespace {

// `%1` is filled with release_repo() by the callers. The same path is used for the download link
// and for the file behind it, which keeps the two in step.
const QString INSTALLER_PATH = QStringLiteral("/%1/releases/download/v3.10.0/TolvaneSetup-3.10.0.exe");

// Begins with `MZ`, the mark of a Windows executable, followed by filler: 300,002 bytes in total.
// The download cases vary this content, its length or its digest.
QByteArray installer_bytes() {
    return QByteArray("MZ") + QByteArray(300000, 'x');
}

// The release list with the installer at the web host (redirected to the asset host), with a
// size and digest as given.
void serve_releases(bool newest_first, qint64 size, const QString& sha256) {
    const QString url = QStringLiteral("https://") + release_web_host() + INSTALLER_PATH.arg(release_repo());
    nlohmann::json asset = {
        {"name", "TolvaneSetup-3.10.0.exe"}, {"browser_download_url", url.toStdString()}, {"size", size}};
    // Without a digest the key is left out altogether, not written as an empty string.
    if (!sha256.isEmpty()) asset["digest"] = ("sha256:" + sha256).toStdString();
    // The releases share one asset list, so only the tag and the two flags can decide between
    // them. The second asset, Tolvane.exe, is there to show that the installer is picked by name.
    const auto rel = [&](const char* tag, bool draft, bool pre) {
        return nlohmann::json{
            {"tag_name", tag},
            {"draft", draft},
            {"prerelease", pre},
            {"body", "Faster downloads."},
            {"assets",
             nlohmann::json::array({asset, {{"name", "Tolvane.exe"}, {"browser_download_url", url.toStdString()}}})}};
    };
    // Chosen so that text order and version order disagree: as text "3.10.0" sorts before "3.9.9",
    // but as a version it is the newer one because 10 > 9.
    nlohmann::json list = nlohmann::json::array({rel("v3.9.9", false, false), rel("v3.10.0", false, false)});
    if (newest_first) std::swap(list[0], list[1]);
    // The draft v9.9.9 and the pre-release v8.0.0 both have higher numbers than v3.10.0, so
    // ignoring either flag would offer the wrong release.
    list.push_back(rel("v9.9.9", true, false));
    list.push_back(rel("v8.0.0", false, true));
    drop(releases_file());
    put(releases_file(), QByteArray::fromStdString(list.dump()));
}

// Lower-case hex without a prefix; serve_releases adds "sha256:" itself, while download() takes
// the digest as it is.
QString sha256_of(const QByteArray& b) {
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

// The installer at the web host redirects to the asset host, as the real service does.
void serve_installer(const QByteArray& bytes) {
    const QString web = served(release_web_host(), INSTALLER_PATH.arg(release_repo()));
    drop(web);
    // After the drop the web host has only a redirect for this path and no body, so the bytes can
    // come from the asset host alone.
    put(web + QStringLiteral(".redirect"), "https://objects.githubusercontent.com/asset/TolvaneSetup-3.10.0.exe");
    const QString asset =
        served(QStringLiteral("objects.githubusercontent.com"), QStringLiteral("/asset/TolvaneSetup-3.10.0.exe"));
    drop(asset);
    put(asset, bytes);
}

}  // namespace

// The outcomes to keep apart are an offer and a failed check; a failed one must not look like
// "nothing newer".
TEST(AppFromReleases, CheckOffersTheNewestPublishedRelease) {
    NEED_SERVICES();
    // With the newest release first and then second, an implementation that just takes the first
    // entry fails one of the rounds.
    for (bool newest_first : {true, false}) {
        serve_releases(newest_first, installer_bytes().size(), QString());
        const UpdateCheck c = check_for_update();
        ASSERT_FALSE(c.failed()) << c.error.toStdString();
        ASSERT_TRUE(c.offer);
        EXPECT_EQ(c.offer->version, QStringLiteral("v3.10.0"));
        EXPECT_EQ(c.offer->name, QStringLiteral("TolvaneSetup-3.10.0.exe"));
        EXPECT_EQ(c.offer->notes, QStringLiteral("Faster downloads."));
    }
    // The list behind it is still valid, so the failure can only come from the status.
    put(releases_file() + QStringLiteral(".status"), "503");
    UpdateCheck c = check_for_update();
    EXPECT_TRUE(c.failed());
    EXPECT_TRUE(c.error.contains(QStringLiteral("503"))) << c.error.toStdString();
    QFile::remove(releases_file() + QStringLiteral(".status"));
    // Valid JSON, but an object where a list is expected: this has to count as a failed check,
    // without an offer.
    put(releases_file(), "{\"message\": \"rate limited\"}");
    c = check_for_update();
    EXPECT_TRUE(c.failed());
    EXPECT_FALSE(c.offer);
}

// Runs the download against good and damaged answers. A success leaves the finished file and a
// failure leaves neither it nor a partial one, only a reason.
TEST(AppFromReleases, InstallerDownloadChecks) {
    NEED_SERVICES();
    const QByteArray good = installer_bytes();
    const QString url = QStringLiteral("https://") + release_web_host() + INSTALLER_PATH.arg(release_repo());
    struct Case {
        const char* what;
        QByteArray served;
        qint64 size;
        QString sha256;
        // -1 means the connection is not cut. Zero would be a real cut, before the first byte,
        // hence the `>= 0` test in the loop.
        int cut = -1;
        bool ok;
    };
    // Each failing case breaks one thing. The short body has 1,000 bytes against a published
    // 300,002; the cut one stops after 5,000; the last has the right length but lacks the leading
    // `MZ`. A missing digest alone is no failure.
    const std::vector<Case> cases = {
        {"good, with its digest", good, good.size(), sha256_of(good), -1, true},
        {"good, no digest published", good, good.size(), QString(), -1, true},
        {"wrong digest", good, good.size(), sha256_of("other"), -1, false},
        {"short download", good.left(1000), good.size(), QString(), -1, false},
        {"connection cut", good, good.size(), QString(), 5000, false},
        {"not an executable", QByteArray(good.size(), 'x'), good.size(), QString(), -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve_installer(c.served);
        // The cut is written after serve_installer, which drops the companions of the asset and
        // would remove it again.
        if (c.cut >= 0)
            put(served(QStringLiteral("objects.githubusercontent.com"),
                       QStringLiteral("/asset/TolvaneSetup-3.10.0.exe.cut")),
                QByteArray::number(c.cut));
        const QString dest = new_update_installer_path();
        ASSERT_FALSE(dest.isEmpty());
        EXPECT_EQ(QFileInfo(dest).fileName(), QStringLiteral("TolvaneSetup.update.exe"));
        // The mask picks out read and write for others and read for the group. None of them may be
        // set, so other users cannot read the folder or place a file where the installer will lie.
        EXPECT_EQ(
            QFileInfo(QFileInfo(dest).path()).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup),
            QFileDevice::Permissions());
        // Collects the progress values in the order they were reported, for the checks on a
        // successful download.
        std::vector<int> seen;
        QString why;
        const bool ok = download(
            url, dest, c.size, c.sha256, [&](int p) { seen.push_back(p); }, {}, &why);
        EXPECT_EQ(ok, c.ok) << why.toStdString();
        EXPECT_EQ(QFileInfo(dest).isFile(), c.ok);
        // Holds for success as well: the partial file must be gone once the real one is in place.
        EXPECT_FALSE(QFileInfo::exists(dest + QStringLiteral(".part")));
        if (c.ok) {
            EXPECT_EQ(read_all(dest), good);
            ASSERT_FALSE(seen.empty());
            // Progress has to end at exactly 100 and never go backwards; repeated values are
            // allowed, since is_sorted accepts equal neighbours.
            EXPECT_EQ(seen.back(), 100);
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        } else {
            EXPECT_FALSE(why.isEmpty());
        }
        // The installer has a folder made for it, so the whole folder is removed and not just the
        // file.
        QDir(QFileInfo(dest).path()).removeRecursively();
    }
    // Cancelled at the first chunk: nothing is left.
    serve_installer(good);
    const QString dest = new_update_installer_path();
    QString why;
    // The progress callback is left empty and the cancel callback says yes the first time it is
    // asked, although the served file is good.
    EXPECT_FALSE(download(
        url, dest, good.size(), QString(), {}, [] { return true; }, &why));
    EXPECT_FALSE(QFileInfo::exists(dest));
    EXPECT_FALSE(QFileInfo::exists(dest + QStringLiteral(".part")));
    QDir(QFileInfo(dest).path()).removeRecursively();
}

// ---- the menu commands, with real widgets ----------------------------------------------

namespace {

// A copy of what the box showed, because the box itself may be gone by the time a test looks at
// it.
struct Box {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Waits up to `ms` for a message box, records it and answers it with `answer`. The box runs
// its own event loop, so a timer (which fires inside that loop) does the answering.
std::optional<Box> answer_box(int ms, QMessageBox::StandardButton answer = QMessageBox::Ok) {
    std::optional<Box> seen;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Once a box has been answered, later ticks do nothing, so a second box cannot overwrite
        // the record or be answered in its place.
        if (seen) return;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible()) continue;
            // Recorded before the click, which ends the box's loop and may destroy it.
            seen = Box{box->windowTitle(), box->text(), box->icon()};
            // If the box lacks the wanted button, OK is tried and then reject(), so that an
            // unexpected box cannot hold up the test for good.
            QAbstractButton* button = box->button(answer);
            if (!button) button = box->button(QMessageBox::Ok);
            if (button)
                button->click();
            else
                box->reject();
            // Leaves at once, since the click may have changed the windows this loop is going
            // through.
            return;
        }
    });
    poll.start(10);
    QElapsedTimer t;
    t.start();
    while (!seen && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Let the answered box's loop end.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Empty when no box showed up in time. Tests use that too, to show that no second box follows.
    return seen;
}

// The members stand in the order they depend on each other: the manager refers to the database and
// settings, the window to the manager and settings. Destruction runs the other way, and the folder
// holding their files goes last.
struct Window {
    QTemporaryDir dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<Database> db;
    std::unique_ptr<DownloadManager> manager;
    std::unique_ptr<MainWindow> window;

    explicit Window(bool auto_check = false, const QString& last_check = QString()) {
        // Set before the manager exists. /bin/false ends at once with a failure, so no real worker
        // can run in these tests.
        set_worker_executable_for_tests(QStringLiteral("/bin/false"));
        settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("settings.json")));
        // Settings are written before the window is built, so that its start-up already sees
        // whether the automatic check is on and when the last one was. Resuming and
        // browser-independent extras such as integration are off to keep other activity out.
        settings->update(SettingsChanges()
                             .set<Key::auto_resume_on_start>(false)
                             .set<Key::integration_enabled>(false)
                             .set<Key::auto_check_updates>(auto_check)
                             .set<Key::last_update_check>(last_check));
        db = std::make_unique<Database>(dir.filePath(QStringLiteral("downloads.db")));
        manager = std::make_unique<DownloadManager>(*db, *settings, dir.filePath(QStringLiteral(".running")));
        window = std::make_unique<MainWindow>(*manager, *settings, MainWindow::TrayPolicy::Off);
        window->show();
    }
    // The window is shut down and destroyed while the manager and settings it refers to still
    // exist. The worker setting is global, so it is reset for later tests.
    ~Window() {
        window->_shutdown();
        window.reset();
        set_worker_executable_for_tests(QString());
    }
};

// The format in which the last update check is stored, by the UTC date. Near midnight this can
// differ from the local date.
QString today_utc() {
    return QDateTime::currentDateTimeUtc().date().toString(QStringLiteral("yyyy-MM-dd"));
}

}  // namespace

// Goes through the three answers of a manual check: a newer release, a failure, nothing newer. It
// holds only while VERSION lies below 3.10.0 and not below 3.3.26, the tags served at the start
// and at the end.
TEST(UpdateMenu, CheckForUpdatesAnnouncesTheNewReleaseOrSaysTheCheckFailed) {
    NEED_SERVICES();
    Window w;
    ASSERT_TRUE(w.window->act_check_updates()->isEnabled());
    serve_releases(false, installer_bytes().size(), QString());
    // The answer comes later through the event loop, which answer_box keeps running; trigger()
    // does not wait for the box.
    w.window->act_check_updates()->trigger();
    // Answering No declines the offer, so no installer download starts.
    auto box = answer_box(15000, QMessageBox::No);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->title, QStringLiteral("Update available"));
    EXPECT_TRUE(box->text.startsWith(
        QStringLiteral("Version v3.10.0 is available \u2014 you have v%1.").arg(QString::fromLatin1(VERSION))))
        << box->text.toStdString();
    EXPECT_TRUE(box->text.contains(QStringLiteral("Faster downloads.")));
    // A check that got its answer is recorded under today's date, even though the offer was
    // declined.
    EXPECT_EQ(w.settings->get<Key::last_update_check>(), today_utc());

    put(releases_file() + QStringLiteral(".status"), "503");
    w.window->act_check_updates()->trigger();
    box = answer_box(15000);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->title, QStringLiteral("Updates"));
    EXPECT_EQ(box->icon, QMessageBox::Warning);
    EXPECT_TRUE(box->text.startsWith(QStringLiteral("Couldn't check for updates: "))) << box->text.toStdString();
    // A failed check must not claim that the program is current.
    EXPECT_FALSE(box->text.contains(QStringLiteral("latest version")));
    QFile::remove(releases_file() + QStringLiteral(".status"));

    // Nothing newer.
    put(releases_file(),
        R"([{"tag_name": "v3.3.26", "assets": [{"name": "TolvaneSetup.exe", "browser_download_url": "https://github.com/x"}]}])");
    w.window->act_check_updates()->trigger();
    box = answer_box(15000);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, QStringLiteral("You're on the latest version (v%1).").arg(QString::fromLatin1(VERSION)));
}

// A manual request joins the automatic check already running and makes it answer. The last wait,
// 2.5 s, is longer than the served delay of 1.5 s, so a box from a second check would have time to
// show up.
TEST(UpdateMenu, CheckForUpdatesDuringTheAutomaticCheckStillAnswers) {
    NEED_SERVICES();
    Window w;
    // Nothing newer, answered slowly: the automatic check alone would show nothing.
    put(releases_file(), R"([{"tag_name": "v0.0.1", "assets": []}])");
    // Slow enough that the first check is still under way when the menu command follows.
    put(releases_file() + QStringLiteral(".delay"), "1.5");
    w.window->updates()->check_for_updates(false);
    // Without this the test could pass with two checks run one after the other, which is not the
    // case it is meant for.
    ASSERT_TRUE(w.window->updates()->check_running());
    w.window->act_check_updates()->trigger();
    const auto box = answer_box(15000);
    // Removed before the asserts, so that a failure here does not slow down the tests that follow.
    QFile::remove(releases_file() + QStringLiteral(".delay"));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->title, QStringLiteral("Updates"));
    EXPECT_EQ(box->text, QStringLiteral("You're on the latest version (v%1).").arg(QString::fromLatin1(VERSION)));
    // One answer, not two: the manual request started no second check.
    EXPECT_FALSE(answer_box(2500));
}

TEST(UpdateMenu, AutomaticCheckRunsFourSecondsAfterTheWindowWhenDue) {
    NEED_SERVICES();
    serve_releases(true, installer_bytes().size(), QString());
    {
        // Has its own scope so that this window is closed before the next one opens. Its last
        // check is dated today, so nothing is scheduled.
        Window done_today(true, today_utc());
        EXPECT_FALSE(done_today.window->updates()->schedule_auto_check());
    }
    // Yesterday's date makes the check due. Nothing is triggered by hand, so the box can only come
    // from the automatic check.
    Window w(true, QDate::currentDate().addDays(-1).toString(QStringLiteral("yyyy-MM-dd")));
    QElapsedTimer t;
    t.start();
    const auto box = answer_box(15000, QMessageBox::No);
    ASSERT_TRUE(box);
    // The delay starts inside the window's constructor, a little before `t`, so the measured time
    // may fall slightly short of it; 200 ms are allowed for that.
    EXPECT_GE(t.elapsed(), UpdateController::AUTO_CHECK_DELAY_MS - 200);
    EXPECT_EQ(box->title, QStringLiteral("Update available"));
    EXPECT_EQ(w.settings->get<Key::last_update_check>(), today_utc());
}

// A slow update must leave the window responsive, and its outcome must show in the icon:
// Information for a staged release, Warning for a failed one.
TEST(UpdateMenu, UpdateYtdlpRunsOffTheGuiThread) {
    NEED_SERVICES();
    if (python_for_copy().isEmpty()) GTEST_SKIP() << "no Python 3 interpreter";
    clear_copies();
    serve_index("good");
    Window w;
    // Counts how often the GUI thread gets round to a 20 ms timer. Were the update to block that
    // thread, the count would stay near zero.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(20);
    w.window->act_update_ytdlp()->trigger();
    // Asked right after the trigger, so the update has to be marked as running before the command
    // returns.
    EXPECT_TRUE(w.window->updates()->ytdlp_update_running());
    const auto box = answer_box(60000);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->title, QStringLiteral("yt-dlp update"));
    EXPECT_EQ(box->icon, QMessageBox::Information);
    EXPECT_EQ(box->text, QStringLiteral("Downloaded yt-dlp 2099.1.1. Restart the app to use it."));
    EXPECT_GT(ticks, 5);  // the event loop kept running while it worked
    EXPECT_EQ(ytdlp_copy_version(ytdlp_staging_dir()), QStringLiteral("2099.1.1"));

    // The same window again, which also shows that a finished update lets a new one start.
    serve_index("bad-digest");
    w.window->act_update_ytdlp()->trigger();
    const auto failed = answer_box(60000);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->icon, QMessageBox::Warning);
    EXPECT_TRUE(failed->text.startsWith(QStringLiteral("Update failed: "))) << failed->text.toStdString();
    clear_copies();
}

// ---- the real program: the daily check at start, activation at the next start -----------

namespace {

// Starts the program on the test's data folder, waits until `until` holds or 60 s pass, then
// ends it the way a logout does. The log it wrote.
QByteArray run_program(const std::function<bool()>& until) {
    QProcess p;
    // A copy of this process's environment, so the program inherits the private home and data
    // folders set in main and works on the same files as the test.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(TOLV_BINARY_DIR "/tolvane"), {});
    // EXPECT_ and not ASSERT_, because a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(p.waitForStarted(10000));
    QElapsedTimer t;
    t.start();
    while (!until() && t.elapsed() < 60000) QThread::msleep(50);
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    // The program gets 15 s to end by itself after SIGTERM and is killed only after that, so a
    // hanging shutdown cannot hang the test.
    if (!p.waitForFinished(15000)) {
        p.kill();
        p.waitForFinished(5000);
    }
    // This is the program's merged output, used in failure messages. The checks themselves read
    // the log file and the folders.
    return p.readAll();
}

}  // namespace

// Three runs of the real program share one data folder: a failed daily check, a good one that
// stages, and a start that activates what was staged.
TEST(UpdateAtStart, DailyCheckStagesAndTheNextStartActivates) {
    NEED_SERVICES();
    if (python_for_copy().isEmpty()) GTEST_SKIP() << "no Python 3 interpreter";
    clear_copies();
    // One day back makes the daily check due at the next start.
    const QString yesterday = QDate::currentDate().addDays(-1).toString(Qt::ISODate);
    // Called before each run that should check, because a run can move the last check date on to
    // today. Other start-up activity is switched off.
    const auto write_settings = [&](const char* variant) {
        serve_index(variant);
        QFile::remove(settings_path());
        put(settings_path(), QByteArray::fromStdString(nlohmann::json{
                                 {"auto_update_ytdlp", true},
                                 {"last_ytdlp_check", yesterday.toStdString()},
                                 {"auto_check_updates", false},
                                 {"auto_resume_on_start", false},
                                 {"integration_enabled", false},
                                 {"clipboard_monitor",
                                  false}}.dump()));
    };
    const QString log = logs_dir() + QStringLiteral("/downloader.log");
    // Reads the log afresh on each call, since another process is writing it.
    const auto logged = [&](const char* text) { return read_all(log).contains(text); };

    // A wrong digest stages nothing.
    write_settings("bad-digest");
    // Waits for the check's log line whatever its outcome; the next statement then looks at which
    // one it was.
    QByteArray out = run_program([&] { return logged("auto yt-dlp check: "); });
    EXPECT_TRUE(logged("auto yt-dlp check: Update failed: ")) << out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(ytdlp_staging_dir()));

    // The good release is staged by the daily check ...
    write_settings("good");
    // The log still holds the line of the first run, so the wait has to name the good outcome; the
    // bare prefix would match at once.
    out = run_program([&] { return logged("auto yt-dlp check: Downloaded"); });
    EXPECT_TRUE(logged("auto yt-dlp check: Downloaded yt-dlp 2099.1.1. Restart the app to use it."))
        << out.toStdString();
    EXPECT_EQ(ytdlp_copy_version(ytdlp_staging_dir()), QStringLiteral("2099.1.1"));
    // The good run stored today's date, so the third run, which keeps these settings, has no check
    // due and cannot stage anything new.
    EXPECT_EQ(Settings(settings_path(), false).get<Key::last_ytdlp_check>(),
              QDate::currentDate().toString(Qt::ISODate));

    // ... and the next start makes it the active copy (no check is due any more that day).
    out = run_program([&] { return QFile::exists(running_marker_path()); });
    // The run was ended as soon as its marker file was there, so this needs the activation to come
    // before the marker.
    EXPECT_FALSE(QFileInfo::exists(ytdlp_staging_dir())) << out.toStdString();
    EXPECT_EQ(ytdlp_copy_version(ytdlp_dir()), QStringLiteral("2099.1.1"));
    EXPECT_EQ(installed_version(), QStringLiteral("2099.1.1"));
    clear_copies();
}

// The tests below main run as well: TEST registers them during static initialisation, before main
// is entered.
int main(int argc, char** argv) {
    // Own home and data folders, as every test program has.
    QTemporaryDir root;
    // Stops before any test runs, since without a folder of its own the program would work in the
    // user's real home.
    if (!root.isValid()) return 2;
    // The variables are set before QApplication and the tests, so that whatever looks up a folder
    // later finds the private one. Started child processes inherit them.
    qputenv("HOME", (root.path() + QStringLiteral("/home")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (root.path() + QStringLiteral("/home/.local/share")).toLocal8Bit());
    qputenv("TOLV_TEST_ROOT", root.path().toLocal8Bit());
    // Own temporary folder too: a new installer download clears the earlier ones there.
    QDir().mkpath(root.path() + QStringLiteral("/tmp"));
    qputenv("TMPDIR", (root.path() + QStringLiteral("/tmp")).toLocal8Bit());
    // Has to come before the QApplication is constructed, which is when Qt chooses its platform
    // plugin. Offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Lives until the tests have finished, because the widget tests need it.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// ---- code and credentials never over a downgraded connection ----------------------------

namespace {

// A plain-http server on 127.0.0.1 (which every service host name resolves to here) that
// keeps the headers of every request it gets.
struct PlainHttp {
    httplib::Server srv;
    std::thread thread;
    int port = 0;
    // Guards `seen`, which the server's threads append to while the test reads it.
    std::mutex lock;
    std::vector<httplib::Headers> seen;

    // The recording handler is in place before listening starts. It runs for paths without a route
    // too, so a request that ends in a 404 is still recorded.
    PlainHttp() {
        srv.set_post_routing_handler([this](const httplib::Request& rq, httplib::Response&) {
            std::lock_guard g(lock);
            seen.push_back(rq.headers);
        });
        // Takes any free port, so the URLs that lead here can be built only after construction.
        port = srv.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::yield();  // a stop before the listening starts would be lost
    }
    ~PlainHttp() {
        // Stopping makes the listening call return, and only then can the join finish. Destroying
        // a std::thread that was not joined would end the program.
        srv.stop();
        thread.join();
    }
    // Takes the lock itself, so it must not be called while the caller holds it: std::mutex cannot
    // be locked twice by one thread.
    size_t requests() {
        std::lock_guard g(lock);
        return seen.size();
    }
};

}  // namespace

TEST(FfmpegFromHost, OnlyABuildOverHttpsMatchingItsChecksumIsUnpacked) {
    NEED_SERVICES();
    QTemporaryDir tmp;
    const QString zip = tmp.filePath(QStringLiteral("build.zip"));
    {
        // A minimal archive: one member, the program.
        int err = 0;
        zip_t* za = zip_open(QFile::encodeName(zip).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_NE(za, nullptr);
        // libzip is told not to take over the buffer (the final 0) and reads it only in zip_close,
        // so the data has to live until then.
        static const char exe[] = "EXE";
        zip_source_t* src = zip_source_buffer(za, exe, 3, 0);
        // The program lies two folders deep in the archive, yet the good case expects it directly
        // in the result folder.
        ASSERT_GE(zip_file_add(za, "ffmpeg-7.1-essentials_build/bin/ffmpeg.exe", src, ZIP_FL_OVERWRITE), 0);
        ASSERT_EQ(zip_close(za), 0);
    }
    const QByteArray bytes = read_all(zip);
    const QByteArray sha = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    const QString host = ffmpeg_download_host();
    const QString path = QString::fromLatin1(FFMPEG_ARCHIVE_PATH);
    const QString archive = served(host, path), checksum = archive + QStringLiteral(".sha256");

    PlainHttp plain;
    // The plain-http copies are complete and correct, archive and checksum alike. Following the
    // downgrade would therefore succeed, and only a refusal can make those cases fail. The
    // handlers refer to `bytes` and `sha`, which are declared before `plain` and so outlive it.
    plain.srv.Get(FFMPEG_ARCHIVE_PATH, [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(bytes.toStdString(), "application/zip");
    });
    plain.srv.Get(std::string(FFMPEG_ARCHIVE_PATH) + ".sha256", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(sha.toStdString() + "\n", "text/plain");
    });
    const QString plain_url = QStringLiteral("http://%1:%2%3").arg(host).arg(plain.port).arg(path);

    struct Case {
        const char* what;
        QByteArray published;  // the checksum file's body ("" when there is none)
        bool downgrade;        // both files redirect to the plain-http copy
        QString url;
        const char* why;  // how the failure is told ("" for success)
    };
    const Case cases[] = {
        {"wrong checksum", QByteArray(64, 'a'), false, {}, "the archive does not match its published checksum"},
        {"no checksum", {}, false, {}, "the download host publishes no checksum for it (https://"},
        {"redirected to plain http", sha, true, {}, "its checksum could not be fetched: "},
        {"a plain http link", sha, false, plain_url, "its checksum could not be fetched: "},
        {"good", sha + "\n", false, {}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drop(archive);
        drop(checksum);
        put(archive, bytes);
        // With no published checksum the file stays absent after the drop above, so the server has
        // nothing to send for it.
        if (!c.published.isEmpty()) put(checksum, c.published);
        if (c.downgrade) {
            put(archive + QStringLiteral(".redirect"), plain_url.toUtf8());
            put(checksum + QStringLiteral(".redirect"), (plain_url + QStringLiteral(".sha256")).toUtf8());
        }
        // A new folder for each case, dest-0, dest-1 and so on, so what one case unpacks cannot
        // satisfy or spoil the check of another.
        const QString dest = tmp.filePath(QStringLiteral("dest-%1").arg(n++));
        const FfmpegFetch got =
            _fetch_build(c.url.isEmpty() ? QStringLiteral("https://") + host + path : c.url, dest, "ffmpeg.exe");
        // An empty reason in the table marks the case that should succeed.
        const bool ok = !*c.why;
        EXPECT_EQ(got.dir.has_value(), ok);
        if (ok) {
            EXPECT_EQ(read_all(*got.dir + QStringLiteral("/ffmpeg.exe")), QByteArray("EXE"));
        } else {
            // Also true when the folder was never created, so either way nothing was unpacked.
            EXPECT_TRUE(QDir(dest).isEmpty());
            EXPECT_TRUE(got.why.startsWith(QLatin1String(c.why))) << got.why.toStdString();
        }
    }
    // Counted over the whole table: neither the redirects nor the plain link led to a single
    // request without TLS.
    EXPECT_EQ(plain.requests(), 0u);
    drop(archive);
    drop(checksum);
}

// The limit is on silence, not on total time: a steady transfer may take longer than the limit,
// while one that stops is ended. Both runs write to one log, which is read at the end.
TEST(FfmpegFromHost, ASlowTransferArrivesAndAStalledOneEndsWithProgressInTheLog) {
    NEED_SERVICES();
    QTemporaryDir tmp;
    const QString log_file = tmp.filePath(QStringLiteral("test.log"));
    setup_logging_at(log_file);
    // Bytes that do not compress: the archive is as large as its member, so it comes in pieces.
    std::string exe(256 * 1024, '\0');
    // A small xorshift generator with a fixed start, so the archive has the same content in each
    // run. The start must not be zero, since shifts and XOR would then give zeros for ever.
    std::uint32_t x = 2463534242u;
    for (char& c : exe) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    const QString zip = tmp.filePath(QStringLiteral("build.zip"));
    {
        int err = 0;
        zip_t* za = zip_open(QFile::encodeName(zip).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_NE(za, nullptr);
        // `exe` keeps ownership of its bytes and must stay unchanged until zip_close has written
        // them.
        zip_source_t* src = zip_source_buffer(za, exe.data(), exe.size(), 0);
        ASSERT_GE(zip_file_add(za, "bin/ffmpeg.exe", src, ZIP_FL_OVERWRITE), 0);
        ASSERT_EQ(zip_close(za), 0);
    }
    const QByteArray bytes = read_all(zip);
    const QString url = ffmpeg_archive_url();
    const QString archive = served(ffmpeg_download_host(), QString::fromLatin1(FFMPEG_ARCHIVE_PATH));
    const QString checksum = archive + QStringLiteral(".sha256");
    drop(archive);
    drop(checksum);
    put(archive, bytes);
    put(checksum, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());

    // Three and a half seconds for the whole archive against a stall limit of one: it arrives.
    put(archive + QStringLiteral(".pace"), "3.5");
    QElapsedTimer took;
    took.start();
    // The last argument is the stall limit in seconds.
    const FfmpegFetch slow = _fetch_build(url, tmp.filePath(QStringLiteral("slow")), QStringLiteral("ffmpeg.exe"), 1);
    // Shows that the server really paced the answer; had it arrived at once, the test would say
    // nothing about slow transfers.
    EXPECT_GT(took.elapsed(), 3000);
    ASSERT_TRUE(slow.dir) << slow.why.toStdString();
    // The full 262,144 bytes have to come out, so a transfer cut short by the limit would be
    // noticed.
    EXPECT_EQ(read_all(*slow.dir + QStringLiteral("/ffmpeg.exe")).size(), qsizetype(exe.size()));

    // A first piece and then nothing: it ends about a second later, and says so.
    drop(archive);
    put(archive, bytes);
    // The server would stay silent far longer than the limit of 1 s. The bound of 4,000 ms below
    // thus shows that the client gave up by itself.
    put(archive + QStringLiteral(".stall"), "8");
    took.restart();
    const FfmpegFetch stalled =
        _fetch_build(url, tmp.filePath(QStringLiteral("stalled")), QStringLiteral("ffmpeg.exe"), 1);
    EXPECT_LT(took.elapsed(), 4000);
    EXPECT_FALSE(stalled.dir);
    EXPECT_EQ(stalled.why, QStringLiteral("the download stalled: nothing arrived for 1 s"));
    drop(archive);
    drop(checksum);

    reset_logging_for_tests();
    const QString log = QString::fromUtf8(read_all(log_file));
    EXPECT_TRUE(log.contains(QStringLiteral("FFmpeg download: fetching ") + url)) << log.toStdString();
    // Matches progress lines such as "64.0 KiB of 256.2 KiB (25%)", so sizes and percentage have
    // to appear together.
    EXPECT_TRUE(log.contains(QRegularExpression(QStringLiteral("FFmpeg download: [0-9.]+ [KMG]?i?B of [0-9.]+ [KMG]?i?B \\([0-9]+%\\)"))))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("FFmpeg not fetched: the download stalled: nothing arrived for 1 s")));
}

// The link's cookie, referrer and authorization go with redirects on the same site, but not
// once a redirect has left https for plain http, even to the same host.
TEST(RemoteProbeOverHttps, CredentialsStayBehindWhenARedirectLeavesHttps) {
    NEED_SERVICES();
    PlainHttp plain;
    plain.srv.Get("/report.bin", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1234, 'x'), "application/octet-stream");  // ranges are the server's own
    });
    const QString host = release_web_host();
    const QString start = served(host, QStringLiteral("/probe/report.bin"));
    drop(start);
    // The same host name but plain http on another port. A rule that compares host names alone
    // would still send the credentials here.
    put(start + QStringLiteral(".redirect"), QStringLiteral("http://%1:%2/report.bin").arg(host).arg(plain.port).toUtf8());
    const QVariantMap headers = {{QStringLiteral("Cookie"), QStringLiteral("sid=secret")},
                                 {QStringLiteral("Referer"), QStringLiteral("https://%1/page").arg(host)},
                                 {QStringLiteral("Authorization"), QStringLiteral("Bearer secret")},
                                 {QStringLiteral("User-Agent"), QStringLiteral("TestAgent/1")}};
    const auto [name, size] = probe_remote_file(QStringLiteral("https://%1/probe/report.bin").arg(host), headers);
    drop(start);
    // The size is that of the body on the plain server, which proves that the redirect was
    // followed.
    EXPECT_EQ(size, 1234);
    EXPECT_EQ(name, QStringLiteral("report.bin"));
    // Without at least one recorded request the loop below would pass without checking anything.
    ASSERT_GE(plain.requests(), 1u);
    // `seen` is read directly here while the server is still running, hence the lock. requests()
    // has to be called before it is taken.
    std::lock_guard g(plain.lock);
    for (const auto& h : plain.seen) {
        // The user agent is no credential and still goes along, so leaving out the whole set of
        // headers would fail here.
        EXPECT_EQ(h.count("User-Agent"), 1u);
        for (const char* secret : {"Cookie", "Referer", "Authorization"}) EXPECT_EQ(h.count(secret), 0u) << secret;
    }
}
