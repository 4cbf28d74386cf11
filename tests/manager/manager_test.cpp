#include "manager/manager.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QThread>
#include <nlohmann/json.hpp>

#include "core/categories.h"
#include "core/config.h"
#include "core/database.h"
#include "engines/base.h"
#include "engines/finish_record.h"
#include "engines/isolation/children.h"
#include "engines/isolation/isolated_engine.h"
#include "media/ytdlp_locate.h"
#include "support/qt_printers.h"
#include "support/stand_in.h"
#include "support/test_http_server.h"
#include "support/test_media.h"
#include "support/test_process.h"

#ifndef _WIN32
#include <sys/types.h>
#include <unistd.h>
#endif

using namespace tolv;

namespace {

// Runs the event loop until `pred` holds or `ms` pass; returns whether it held.
bool spin_until(const std::function<bool()>& pred, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

#ifndef _WIN32
// Every process of the system, as (pid, parent pid, command line), without the ones that have
// ended and only wait to be reaped (state Z).
struct ProcInfo {
    qint64 pid;
    qint64 ppid;
    QByteArray cmdline;
};
QList<ProcInfo> living_processes() {
    QList<ProcInfo> out;
    for (const QString& p : QDir("/proc").entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = p.toLongLong(&ok);
        if (!ok) continue;
        QFile stat("/proc/" + p + "/stat"), cmd("/proc/" + p + "/cmdline");
        if (!stat.open(QIODevice::ReadOnly) || !cmd.open(QIODevice::ReadOnly)) continue;
        const QList<QByteArray> fields = stat.readAll().split(')').value(1).trimmed().split(' ');
        if (fields.value(0) != "Z") out.push_back({pid, fields.value(1).toLongLong(), cmd.readAll()});
    }
    return out;
}
#endif

// Process ids of this test program's fork servers (started with --tolv-forkserver).
[[maybe_unused]] QList<qint64> fork_servers() {
    QList<qint64> out;
#ifndef _WIN32
    for (const ProcInfo& p : living_processes())
        if (p.ppid == QCoreApplication::applicationPid() && p.cmdline.contains("--tolv-forkserver")) out << p.pid;
#endif
    return out;
}

// Process ids of this test program's download children (started with --tolv-download, or
// forked from one of its fork servers, which names them so).
[[maybe_unused]] QList<qint64> download_children() {
    QList<qint64> out;
#ifndef _WIN32
    const QList<qint64> servers = fork_servers();
    for (const ProcInfo& p : living_processes())
        if ((p.ppid == QCoreApplication::applicationPid() || servers.contains(p.ppid)) &&
            p.cmdline.contains("--tolv-download"))
            out << p.pid;
#endif
    return out;
}

void spin_for(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// The length of a media file in seconds (-1 when ffprobe cannot tell).
double media_duration(const QString& path) {
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", path});
    if (!p.waitForFinished(20000) || p.exitCode() != 0) return -1;
    return p.readAllStandardOutput().trimmed().toDouble();
}

// Everything the manager announces, in order.
struct SignalLog {
    QStringList notes;  // "title|message"
    QList<qint64> added, updated, removed;
    int stats = 0;
    void attach(DownloadManager& m) {
        QObject::connect(&m, &DownloadManager::notify,
                         [this](const QString& t, const QString& msg) { notes << t + "|" + msg; });
        QObject::connect(&m, &DownloadManager::job_added, [this](qint64 id) { added << id; });
        QObject::connect(&m, &DownloadManager::job_updated, [this](qint64 id) { updated << id; });
        QObject::connect(&m, &DownloadManager::job_removed, [this](qint64 id) { removed << id; });
        QObject::connect(&m, &DownloadManager::stats_changed, [this] { ++stats; });
    }
};

// The manager tests' stand-in download child, argument "<ignore stop: 0 or 1> <folder D>": it
// saves its job line to D/job-<pid>, notes in D/trace when the last child of the same job was
// still alive ("overlap <id>"), then "start <id> <pid>", reports once, keeps every control line
// in D/cmds-<id>, and ends on "stop" ("end <id> <pid>", unless told to ignore it). A child
// started ahead that never gets a job sees its input end: it leaves no trace.
int sleeper_child(const QByteArray& argument) {
    const bool ignore_stop = argument.startsWith('1');
    const QString D = QString::fromUtf8(argument.mid(2));
    // Children of one test write the trace at once. An append is one atomic write on POSIX, but
    // on Windows it is a seek to the end and then a write, so two children could write the same
    // place and one line would be lost: the children take turns.
    const auto append = [&](const QByteArray& line) {
        QLockFile turn(D + QStringLiteral("/trace.lock"));
        if (!turn.lock()) return;
        QFile f(D + QStringLiteral("/trace"));
        if (f.open(QIODevice::WriteOnly | QIODevice::Append)) f.write(line + '\n');
    };
    QByteArray line;
    if (!test::stand_in_read_line(line)) return 1;
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    {
        QFile f(D + QStringLiteral("/job-") + QString::fromLatin1(pid));
        if (f.open(QIODevice::WriteOnly)) f.write(line + '\n');
    }
    const auto job = nlohmann::json::parse(line.toStdString(), nullptr, false);
    const QByteArray id = QByteArray::number(job.is_object() ? job.value("id", 0LL) : 0LL);
    QFile last(D + QStringLiteral("/last-") + QString::fromLatin1(id));
    if (last.open(QIODevice::ReadOnly)) {
        if (test::process_alive(last.readAll().trimmed().toLongLong())) append("overlap " + id);
        last.close();
    }
    if (last.open(QIODevice::WriteOnly | QIODevice::Truncate)) last.write(pid + '\n');
    last.close();
    append("start " + id + " " + pid);
    test::stand_in_write(QByteArray(MARKER) + R"({"t":"progress","payload":{"downloaded_bytes":1,"speed_bps":100}})" + "\n");
    while (test::stand_in_read_line(line)) {
        QFile cmds(D + QStringLiteral("/cmds-") + QString::fromLatin1(id));
        if (cmds.open(QIODevice::WriteOnly | QIODevice::Append)) cmds.write(line + '\n');
        cmds.close();
        if (line == "stop" && !ignore_stop) {
            append("end " + id + " " + pid);
            test::stand_in_write(QByteArray(MARKER) + R"({"t":"stopped"})" + "\n");
            return 0;
        }
    }
    QThread::sleep(60);
    return 0;
}
const test::RegisterStandInStep sleeper_step("sleeper", sleeper_child);

// A manager on a private database, settings file, marker and download folder. By default every
// job runs in a stand-in download child (sleeper_child) that stays until told "stop", like an
// HTTP download paused in place; tests that need real transfers switch to the real engines.
class ManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        QDir().mkpath(downloads());
        settings_ = std::make_unique<Settings>(dir_.filePath("settings.json"));
        settings_->update(SettingsChanges()
                              .set<Key::download_dir>(downloads())
                              .set<Key::auto_resume_on_start>(false)
                              .set<Key::notify_on_complete>(true)
                              .set<Key::categorize_into_folders>(true)
                              .set<Key::isolate_downloads>(true)
                              .set<Key::max_concurrent>(3)
                              .set<Key::speed_limit>(""));
        db_ = std::make_unique<Database>(dir_.filePath("downloads.db"));
        use_sleeper_child();
    }
    void TearDown() override {
        manager_.reset();
        set_worker_executable_for_tests(QString());
        stand_in_.reset();
    }

    QString downloads() const { return dir_.filePath("dl"); }
    QString marker() const { return dir_.filePath(".running"); }
    QString trace_path() const { return dir_.filePath("trace"); }

    DownloadManager& make_manager() {
        manager_ = std::make_unique<DownloadManager>(*db_, *settings_, marker());
        log_ = SignalLog{};
        log_.attach(*manager_);
        return *manager_;
    }
    DownloadManager& m() { return *manager_; }

    const Job& job(qint64 id) {
        const Job* j = manager_->job(id);
        EXPECT_NE(j, nullptr);
        static const Job none;
        return j ? *j : none;
    }
    QString status(qint64 id) { return manager_->job(id) ? to_text(manager_->job(id)->status) : QStringLiteral("<gone>"); }

    QVariantMap row(qint64 id) {
        for (const QVariantMap& r : db_->get_all())
            if (r.value("id").toLongLong() == id) return r;
        return {};
    }

    // Stand-in child (sleeper_child above): records start and end (and whether the previous
    // child was still alive when it started) in the trace, saves its job line, reports once, then
    // obeys "stop" only.
    void use_sleeper_child(bool ignore_stop = false) {
        stand_in_.reset();
        stand_in_ = std::make_unique<test::StandIn>(
            dir_.path(), "call sleeper " + QString::number(ignore_stop ? 1 : 0).toUtf8() + " " + dir_.path().toUtf8());
        set_worker_executable_for_tests(test::StandIn::program());
    }
    void use_real_engines(bool isolated) {
        stand_in_.reset();  // children are the real ones from here on
        settings_->set<Key::isolate_downloads>(isolated);
        set_worker_executable_for_tests(isolated ? QCoreApplication::applicationFilePath() : QString(), /*forks=*/true);
    }

    // The control lines the stand-in child of a job received.
    QStringList commands(qint64 id) {
        QFile f(dir_.filePath(QStringLiteral("cmds-%1").arg(id)));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    QStringList trace() {
        QFile f(trace_path());
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // The job lines the stand-in children received.
    QList<nlohmann::json> job_line_list() {
        QList<nlohmann::json> out;
        for (const QString& name : QDir(dir_.path()).entryList({"job-*"}, QDir::Files)) {
            QFile f(dir_.filePath(name));
            if (!f.open(QIODevice::ReadOnly)) continue;
            auto j = nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
            if (j.is_object()) out << j;
        }
        return out;
    }
    // The same by job id (for jobs that ran once).
    QMap<qint64, nlohmann::json> job_lines() {
        QMap<qint64, nlohmann::json> out;
        for (const auto& j : job_line_list()) out.insert(j.value("id", 0LL), j);
        return out;
    }

    // A stored job in a given status, as a previous run would have left it.
    qint64 store(const QString& st, const QString& name = QString()) {
        Job j;
        j.url = QStringLiteral("https://example.com/") + (name.isEmpty() ? st : name);
        j.status = status_from_text(st).value();
        j.speed_bps = 5000;
        j.output_path = downloads();
        if (!name.isEmpty()) j.filename = name;
        return db_->insert(j);
    }

    // A local file server that outlives the manager (its engines end before the server does).
    test::TestHttpServer& server(std::int64_t size, std::uint32_t seed) {
        servers_.push_back(std::make_unique<test::TestHttpServer>(size, seed));
        return *servers_.back();
    }

    // The media set served on 127.0.0.1 for the real yt-dlp (outlives the manager, like servers_);
    // false when yt-dlp or ffmpeg is missing.
    bool serve_media() {
        if (!ytdlp_available() || !test::test_media().ok()) return false;
        const QString site = dir_.filePath("site");
        if (!test::copy_media(site)) return false;
        media_ = std::make_unique<test::MediaServer>(site);
        return true;
    }

    std::unique_ptr<test::StandIn> stand_in_;
    QTemporaryDir dir_;
    std::unique_ptr<test::MediaServer> media_;
    std::vector<std::unique_ptr<test::TestHttpServer>> servers_;
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Database> db_;
    std::unique_ptr<DownloadManager> manager_;
    SignalLog log_;
};

// ---- adding -------------------------------------------------------------------------------------

TEST_F(ManagerTest, AddRefusesBadLinksAndUnusableFolders) {
    make_manager();
    QFile blocker(dir_.filePath("a-file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    struct Case {
        QString url;
        std::optional<QString> folder;
        QString note_prefix;
    } cases[] = {
        {"ftp://example.com/file.zip", std::nullopt, "Invalid link|That doesn't look like a downloadable URL."},
        {"http://localhost/file.zip", std::nullopt, "Invalid link|That doesn't look like a downloadable URL."},
        {"   ", std::nullopt, "Invalid link|That doesn't look like a downloadable URL."},
        {"https://example.com/f.zip", dir_.filePath("a-file/sub"), "Folder error|Couldn't use the download folder:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        log_.notes.clear();
        EXPECT_EQ(m().add({.url = c.url, .out_dir = c.folder, .filename = QStringLiteral("f.zip")}), -1);
        ASSERT_EQ(log_.notes.size(), 1);
        EXPECT_TRUE(log_.notes[0].startsWith(c.note_prefix)) << log_.notes[0].toStdString();
        EXPECT_GT(log_.notes[0].size(), c.note_prefix.size() - 1);
    }
    EXPECT_TRUE(m().jobs().isEmpty());
    EXPECT_TRUE(log_.added.isEmpty());
    EXPECT_TRUE(db_->get_all().isEmpty());
}

TEST_F(ManagerTest, AddChoosesTypeCategoryFolderAndStatus) {
    make_manager();
    const QString custom = dir_.filePath("custom/deep");
    struct Case {
        QString url;
        std::optional<JobType> jtype;
        std::optional<QString> folder, filename, category, scheduled;
        QString want_type, want_category, want_status, want_folder;
        std::optional<QString> want_name;
    } cases[] = {
        {"https://example.com/a/clip.MP4?x=1", {}, {}, {}, {}, {}, "http", "video", "scheduled", downloads(), {}},
        {"https://www.youtube.com/watch?v=abc",
         JobType::HTTP,
         {},
         {},
         {},
         {},
         "youtube",
         "other",
         "scheduled",
         downloads(),
         {}},
        {"https://example.com/x.bin",
         JobType::YOUTUBE,
         custom,
         {"re/port:1.pdf"},
         {},
         {},
         "youtube",
         "documents",
         "scheduled",
         custom,
         {"port_1.pdf"}},
        {"https://example.com/live/index.m3u8",
         {},
         {},
         {},
         {"music"},
         {},
         "hls",
         "music",
         "scheduled",
         downloads(),
         {}},
        {"  https://example.com/song.mp3  ",
         {},
         {""},
         {""},
         {""},
         {"2030-01-01T00:00:00Z"},
         "http",
         "audio",
         "scheduled",
         downloads(),
         {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        // A far start time keeps the job from launching; the last case checks the scheduled form.
        const auto when = c.scheduled.value_or("2099-01-01T00:00:00Z");
        const qint64 id =
            m().add({.url = c.url, .type = c.jtype, .out_dir = c.folder, .filename = c.filename, .category = c.category, .scheduled_at = when, .options = {.quality = QStringLiteral("720")}});
        ASSERT_GT(id, 0);
        const Job& j = job(id);
        EXPECT_EQ(j.url, c.url.trimmed());
        EXPECT_EQ(to_text(j.jtype), c.want_type);
        EXPECT_EQ(j.category, c.want_category);
        EXPECT_EQ(to_text(j.status), c.want_status);
        EXPECT_EQ(j.output_path, c.want_folder);
        EXPECT_EQ(j.filename, c.want_name);
        EXPECT_EQ(j.scheduled_at, std::optional<QString>(when));
        EXPECT_EQ(j.options.quality, QStringLiteral("720"));
        EXPECT_TRUE(QDir(c.want_folder).exists());
        // The stored row is the same job.
        const Job stored = Job::from_row(row(id));
        EXPECT_EQ(stored.jtype, j.jtype);
        EXPECT_EQ(stored.status, j.status);
        EXPECT_EQ(stored.filename, j.filename);
        EXPECT_EQ(stored.category, j.category);
        EXPECT_EQ(log_.added.last(), id);
    }
    EXPECT_EQ(m().job_ids().size(), 5);
    EXPECT_EQ(m().active_count(), 0);
}

// Whoever gives a checksum (the browser with or without the box, a dialog), the job keeps it in
// one form; a blank one asks for no check, and one that is none is kept to fail the job.
TEST_F(ManagerTest, AddStoresAChecksumInItsOneForm) {
    make_manager();
    const QString hex(64, u'C');
    const std::pair<QString, std::optional<QString>> cases[] = {
        {QStringLiteral(" SHA-256:") + hex + QStringLiteral("\n"), QStringLiteral("sha256:") + hex.toLower()},
        {QString(40, u'b'), QStringLiteral("sha1:") + QString(40, u'b')},
        {QStringLiteral("  "), std::nullopt},
        {QStringLiteral("md5:nope"), QStringLiteral("md5:nope")},
    };
    for (const auto& [given, stored] : cases) {
        SCOPED_TRACE(given.toStdString());
        const qint64 id = m().add({.url = QStringLiteral("https://example.com/sum.iso"),
                                   .scheduled_at = QStringLiteral("2099-01-01T00:00:00Z"),
                                   .options = {.checksum = given}});
        ASSERT_GT(id, 0);
        EXPECT_EQ(job(id).options.checksum, stored);
        EXPECT_EQ(Job::from_row(row(id)).options.checksum, stored);
    }
}

// ---- loading, marker, auto-resume -----------------------------------------------------------------

TEST_F(ManagerTest, LoadingParksInterruptedJobsAndCreatesTheMarker) {
    const QStringList statuses{"downloading", "merging", "queued", "scheduled",
                               "paused",      "stopped", "failed", "completed"};
    QList<qint64> ids;
    for (const QString& s : statuses) ids << store(s);
    make_manager();
    EXPECT_TRUE(QFileInfo::exists(marker()));
    // Newest first.
    QList<qint64> expected_order = ids;
    std::reverse(expected_order.begin(), expected_order.end());
    EXPECT_EQ(m().job_ids(), expected_order);
    for (int i = 0; i < statuses.size(); ++i) {
        const QString& was = statuses[i];
        const bool parked = was == "downloading" || was == "merging" || was == "queued";
        SCOPED_TRACE(was.toStdString());
        EXPECT_EQ(to_text(job(ids[i]).status), parked ? QString("paused") : was);
        EXPECT_EQ(row(ids[i]).value("status").toString(), parked ? QString("paused") : was);
        EXPECT_EQ(row(ids[i]).value("speed_bps").toLongLong(), parked ? 0 : 5000);
    }
    EXPECT_EQ(m().active_count(), 0);
    EXPECT_EQ(m().queued_count(), 0);
}

TEST_F(ManagerTest, AutoResumeRunsAfterACleanExitOnly) {
    settings_->set<Key::auto_resume_on_start>(true);
    settings_->set<Key::max_concurrent>(5);
    const qint64 p = store("paused"), s = store("stopped"), f = store("failed"), c = store("completed"),
                 q = store("queued");
    {
        // A marker left behind: the last run crashed, nothing resumes.
        QFile mk(marker());
        ASSERT_TRUE(mk.open(QIODevice::WriteOnly));
    }
    make_manager();
    spin_for(1500);
    for (qint64 id : {p, s, f, q}) EXPECT_NE(status(id), "downloading");
    EXPECT_EQ(m().active_count(), 0);
    m().shutdown();
    EXPECT_FALSE(QFileInfo::exists(marker()));

    // Clean exit: paused, stopped and failed jobs (the parked queued one included) resume 800 ms after start.
    make_manager();
    EXPECT_EQ(status(p), "paused");
    spin_for(400);
    EXPECT_EQ(m().active_count(), 0);
    ASSERT_TRUE(spin_until([&] { return m().active_count() == 4; }, 3000));
    for (qint64 id : {p, s, f, q}) EXPECT_EQ(status(id), "downloading");
    EXPECT_EQ(status(c), "completed");
}

// ---- queue, scheduler, speed share -----------------------------------------------------------------

// The names a launch hands over as held by others: those of every other job saving into the
// same folder, however its text is written, and none from another folder or of a job without a
// name yet. Jobs of both folders are interleaved, so that the folder texts change from job to job.
TEST_F(ManagerTest, TheNamesOtherJobsHoldAreThoseOfTheSameFolderHoweverWritten) {
    const QString a = downloads();
    const QString b = dir_.filePath("dk");  // as long as "dl": only the text tells them apart
    ASSERT_TRUE(QDir().mkpath(a));
    const qint64 stored = store("completed", "stored.bin");  // loaded: a text of its own
    make_manager();
    const struct {
        QString folder;
        const char* name;  // "" for none
    } jobs[] = {
        {a, "a1.bin"}, {b, "b1.bin"}, {a + "/", "a2.bin"}, {b, "b2.bin"}, {a, ""},
        {a + "/./", "a3.bin"}, {b + "/../dk", "b3.bin"}, {a, "a4.bin"}, {b, "b4.bin"},
    };
    QList<qint64> ids;
    for (const auto& j : jobs) {
        const QString name = QString::fromUtf8(j.name);
        ids << m().add({.url = "https://example.com/" + (name.isEmpty() ? QStringLiteral("unnamed") : name),
                        .out_dir = j.folder,
                        .filename = name.isEmpty() ? std::nullopt : std::optional<QString>(name),
                        .autostart = false});
        ASSERT_GT(ids.back(), 0);
    }
    auto held = [&](qint64 id) {
        QStringList names = m()._launch_params(*m().job(id)).taken_names;
        names.sort();
        return names;
    };
    EXPECT_EQ(held(ids[0]), (QStringList{"a2.bin", "a3.bin", "a4.bin", "stored.bin"}));
    EXPECT_EQ(held(ids[4]), (QStringList{"a1.bin", "a2.bin", "a3.bin", "a4.bin", "stored.bin"}));
    EXPECT_EQ(held(ids[6]), (QStringList{"b1.bin", "b2.bin", "b4.bin"}));
    EXPECT_EQ(held(stored), (QStringList{"a1.bin", "a2.bin", "a3.bin", "a4.bin"}));
}

TEST_F(ManagerTest, SpeedShareSplitsTheLimitAmongTheDownloadsThatWillRun) {
    settings_->set<Key::speed_limit>("3 MB/s");
    const qint64 parked = store("stopped", "parked.bin");
    make_manager();
    // Five queued at once: each of the three launches gets a third.
    QList<qint64> ids;
    for (int i = 0; i < 5; ++i)
        ids << m().add({.url = QString("https://example.com/f%1.bin").arg(i), .autostart = false});
    m()._pump();
    EXPECT_EQ(m().active_count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m().engine_of(ids[i])->launch.speed_limit_bps, 1048576);
    ASSERT_TRUE(spin_until([&] { return job_lines().size() == 3; }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(job_lines().value(ids[i])["options"]["speed_limit_bps"], 1048576);
    for (qint64 id : ids) m().remove(id);

    // One running alone keeps the whole limit; newcomers get a half and a third; nobody is re-split.
    const qint64 a = m().add({.url = "https://example.com/a.bin"});
    const qint64 b = m().add({.url = "https://example.com/b.bin"});
    const qint64 c = m().add({.url = "https://example.com/c.bin"});
    EXPECT_EQ(m().engine_of(a)->launch.speed_limit_bps, 3145728);
    EXPECT_EQ(m().engine_of(b)->launch.speed_limit_bps, 1572864);
    EXPECT_EQ(m().engine_of(c)->launch.speed_limit_bps, 1048576);

    // A job resumed from stopped counts neither as active nor as queued: two run, so it gets a half.
    m().remove(c);
    ASSERT_EQ(m().active_count(), 2);
    ASSERT_EQ(status(parked), "stopped");
    m().resume(parked);
    EXPECT_EQ(status(parked), "downloading");
    EXPECT_EQ(m().engine_of(parked)->launch.speed_limit_bps, 1572864);

    // No limit: 0 (unlimited); TLS option follows verify_tls.
    settings_->update(SettingsChanges().set<Key::speed_limit>("").set<Key::verify_tls>(false));
    const qint64 d = m().add({.url = "https://example.com/d.bin", .autostart = false});
    m().pause(a);
    m().resume(d);
    EXPECT_EQ(m().engine_of(d)->launch.speed_limit_bps, 0);
    EXPECT_EQ(m().engine_of(d)->launch.insecure, true);
    EXPECT_EQ(m().engine_of(a)->launch.insecure, false);
}

TEST_F(ManagerTest, ASavedSpeedLimitReachesTheRunningDownloadsSplitAgain) {
    settings_->set<Key::speed_limit>("3 MB/s");
    make_manager();
    // Two servers: the jobs share no server's connections, so no other command reaches them.
    const qint64 a = m().add({.url = "https://a.example.com/a.bin"});
    const qint64 b = m().add({.url = "https://b.example.com/b.bin"});
    ASSERT_TRUE(spin_until([&] { return trace().size() == 2; }));
    const QString third = R"({"t":"speed_limit","bps":153600})";
    settings_->set<Key::speed_limit>("300 KB/s");
    m().apply_speed_limit();
    for (qint64 id : {a, b}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(spin_until([&] { return commands(id) == QStringList{third}; }, 1000))
            << commands(id).join(" | ").toStdString();
    }
    // Saving the options again without a change sends nothing; no limit is a share of 0.
    m().apply_speed_limit();
    settings_->set<Key::speed_limit>("");
    m().apply_speed_limit();
    const QStringList both{third, R"({"t":"speed_limit","bps":0})"};
    for (qint64 id : {a, b})
        ASSERT_TRUE(spin_until([&] { return commands(id) == both; }, 1000)) << commands(id).join(" | ").toStdString();
    spin_for(200);
    EXPECT_EQ(commands(a), both);
}

// The running downloads from one server (host and port) share its connections_per_server: a
// newcomer gets its share and the others give theirs back through a control line; once every
// connection is one download's, the next one from there waits, saying why.
TEST_F(ManagerTest, DownloadsFromOneServerShareItsConnections) {
    settings_->update(SettingsChanges()
                          .set<Key::max_concurrent>(6)
                          .set<Key::connections>(8)
                          .set<Key::connections_per_server>(4));
    make_manager();
    const qint64 a = m().add({.url = "https://files.example.com/a.bin"});
    const qint64 b = m().add({.url = "https://FILES.example.com:443/b.bin"});
    const qint64 c = m().add({.url = "https://files.example.com:8443/c.bin"});  // another server
    ASSERT_TRUE(spin_until([&] { return job_lines().size() == 3; }));
    EXPECT_EQ(job_lines().value(a)["connections"], 4);
    EXPECT_EQ(job_lines().value(b)["connections"], 2);
    EXPECT_EQ(job_lines().value(c)["connections"], 4);
    ASSERT_TRUE(spin_until([&] { return commands(a) == QStringList{R"({"t":"connections","max":2})"}; }, 1000))
        << commands(a).join(" | ").toStdString();
    spin_for(200);
    EXPECT_TRUE(commands(b).isEmpty());
    EXPECT_TRUE(commands(c).isEmpty());

    settings_->set<Key::connections_per_server>(1);
    const qint64 d = m().add({.url = "http://one.example.com/d.bin"});
    const qint64 e = m().add({.url = "http://one.example.com:80/e.bin"});
    EXPECT_EQ(status(d), "downloading");
    EXPECT_EQ(status(e), "queued");
    EXPECT_EQ(m().waiting_reason(e).toStdString(),
              "Waiting: 1 downloads from one.example.com:80 already use all the connections it may have (1)");
    EXPECT_TRUE(m().waiting_reason(d).isEmpty());
    m().remove(d);
    EXPECT_EQ(status(e), "downloading");
    EXPECT_TRUE(m().waiting_reason(e).isEmpty());
    ASSERT_TRUE(spin_until([&] { return job_lines().contains(e); }));
    EXPECT_EQ(job_lines().value(e)["connections"], 1);
}

TEST_F(ManagerTest, MaxConcurrentBelowOneBehavesAsOne) {
    for (int v : {0, -4}) {
        settings_->set<Key::max_concurrent>(v);
        make_manager();
        EXPECT_EQ(m().max_concurrent(), 1);
        const qint64 a = m().add({.url = QString("https://example.com/a%1.bin").arg(v)});
        const qint64 b = m().add({.url = QString("https://example.com/b%1.bin").arg(v)});
        EXPECT_EQ(status(a), "downloading");
        EXPECT_EQ(status(b), "queued");
        manager_.reset();
    }
}

TEST_F(ManagerTest, ScheduledJobWaitsForItsTimeThenQueuesAtTheTick) {
    make_manager();
    const QString soon = QDateTime::currentDateTimeUtc().addSecs(2).toString("yyyy-MM-ddTHH:mm:ssZ");
    const qint64 id = m().add({.url = "https://example.com/s.bin", .scheduled_at = soon});
    const qint64 later = m().add({.url = "https://example.com/l.bin", .scheduled_at = QString("2099-01-01T00:00:00Z")});
    EXPECT_EQ(status(id), "scheduled");
    m()._tick();
    m().pause_all();
    m().resume_all();
    EXPECT_EQ(status(id), "scheduled");
    EXPECT_EQ(row(id).value("status").toString(), "scheduled");
    ASSERT_TRUE(spin_until([&] { return now_iso() >= soon; }, 5000));
    m()._tick();
    EXPECT_EQ(status(id), "downloading");
    EXPECT_EQ(status(later), "scheduled");
    // An unstarted job (autostart off) starts at the next tick.
    const qint64 idle = m().add({.url = "https://example.com/i.bin", .autostart = false});
    EXPECT_EQ(status(idle), "queued");
    m()._tick();
    EXPECT_EQ(status(idle), "downloading");
}

TEST_F(ManagerTest, PauseResumeCancelAndTheSlotRules) {
    settings_->set<Key::max_concurrent>(2);
    make_manager();
    const qint64 a = m().add({.url = "https://example.com/a.bin"});
    const qint64 b = m().add({.url = "https://example.com/b.bin"});
    const qint64 c = m().add({.url = "https://example.com/c.bin"});
    const qint64 d = m().add({.url = "https://example.com/d.bin"});
    EXPECT_EQ(status(a), "downloading");
    EXPECT_EQ(status(b), "downloading");
    EXPECT_EQ(status(c), "queued");

    // Pausing frees a slot for the oldest queued job; the engine stays (paused in place).
    m().pause(a);
    EXPECT_EQ(status(a), "paused");
    EXPECT_EQ(job(a).speed_bps, 0);
    EXPECT_TRUE(m().has_engine(a));
    EXPECT_EQ(status(c), "downloading");
    EXPECT_EQ(status(d), "queued");

    // Resume with no free slot queues; the queue keeps id order.
    m().resume(a);
    EXPECT_EQ(status(a), "queued");
    m().cancel(b);
    EXPECT_EQ(status(b), "stopped");
    EXPECT_FALSE(m().has_engine(b));
    EXPECT_EQ(status(a), "downloading");  // a (lower id) before d
    EXPECT_EQ(status(d), "queued");
    EXPECT_EQ(row(b).value("status").toString(), "stopped");

    // b's stopped child has ended before anything is resumed again.
    ASSERT_TRUE(spin_until([&] { return trace().filter("end").size() == 1; }));
    spin_for(300);

    // pause_all pauses downloading and queued jobs; resume_all fills the slots in table order.
    m().pause_all();
    for (qint64 id : {a, b, c, d}) EXPECT_NE(status(id), "downloading");
    EXPECT_EQ(status(d), "paused");
    EXPECT_EQ(m().active_count(), 0);
    m().resume_all();
    EXPECT_EQ(status(a), "downloading");
    EXPECT_EQ(status(b), "downloading");
    EXPECT_EQ(status(c), "queued");
    EXPECT_EQ(status(d), "queued");

    // Operations on unknown ids do nothing.
    const int updates = static_cast<int>(log_.updated.size());
    m().pause(999);
    m().resume(999);
    m().cancel(999);
    m().remove(999);
    EXPECT_EQ(log_.updated.size(), updates);
}

TEST_F(ManagerTest, TotalSpeedCountsOnlyActiveJobs) {
    make_manager();
    const qint64 a = m().add({.url = "https://example.com/a.bin"});
    const qint64 b = m().add({.url = "https://example.com/b.bin"});
    m()._on_progress(a, {.speed_bps = 1000});
    m()._on_progress(b, {.speed_bps = 250});
    EXPECT_EQ(m().total_speed(), 1250);
    m().pause(b);
    m()._on_progress(b, {.speed_bps = 77});  // a paused engine may still report
    EXPECT_EQ(status(b), "paused");
    EXPECT_EQ(m().total_speed(), 1000);
}

// ---- engine events -----------------------------------------------------------------------------------

TEST_F(ManagerTest, ProgressIsWrittenAtMostEveryThreeSecondsAndAtOnceOnMerging) {
    make_manager();
    const qint64 id = m().add({.url = "https://example.com/v.bin"});
    ASSERT_TRUE(spin_until([&] { return job(id).downloaded_bytes == 1; }));  // the child's own report
    m()._on_progress(id, {.downloaded_bytes = 100, .total_bytes = 1000, .progress = 10.0});
    EXPECT_EQ(job(id).downloaded_bytes, 100);
    EXPECT_EQ(row(id).value("downloaded_bytes").toLongLong(), 1);  // the first report was the write
    const int updates = static_cast<int>(log_.updated.size());
    m()._on_progress(id, {.filename = QStringLiteral("v.mkv"),
                          .category = QStringLiteral("video"),
                          .downloaded_bytes = 200,
                          .segments = std::vector<Segment>{{0, 9, 2}}});
    EXPECT_EQ(log_.updated.size(), updates + 1);
    EXPECT_EQ(job(id).filename, std::optional<QString>("v.mkv"));
    EXPECT_EQ(job(id).category, "video");
    EXPECT_EQ(job(id).total_bytes, 1000);  // absent keys keep their value
    EXPECT_EQ(row(id).value("downloaded_bytes").toLongLong(), 1);
    m()._on_progress(id, {.downloaded_bytes = 300, .merging = true});
    EXPECT_EQ(status(id), "merging");
    EXPECT_EQ(m().active_count(), 1);
    const QVariantMap r = row(id);
    EXPECT_EQ(r.value("status").toString(), "merging");
    EXPECT_EQ(r.value("downloaded_bytes").toLongLong(), 300);
    EXPECT_EQ(r.value("filename").toString(), "v.mkv");
    EXPECT_EQ(Job::from_row(r).segments.size(), 1);

    // "merging" for a paused job leaves it paused.
    m().pause(id);
    m()._on_progress(id, {.merging = true});
    EXPECT_EQ(status(id), "paused");
}

// Only a file that landed in the download folder itself is sorted; a folder someone chose (a
// custom category's, a remembered one, one outside the download folder) keeps its file.
TEST_F(ManagerTest, DoneSortsTheFileIntoItsCategoryFolderWithoutReplacingAnything) {
    make_manager();
    auto write = [](const QString& p, const QByteArray& data) {
        QDir().mkpath(QFileInfo(p).absolutePath());
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    };
    auto add_at = [&](const QString& folder, const QString& name, const QString& cat) {
        return m().add({.url = "https://example.com/" + name, .out_dir = folder, .filename = name, .category = cat, .scheduled_at = QString("2099-01-01T00:00:00Z")});
    };
    const QString dl = downloads();
    const QString mine = dir_.filePath("MyPics");
    write(dl + "/Video/movie.mp4", "older");
    struct Case {
        QString folder, name, category;
        bool sorting;
        QString want;  // expected final path
    } cases[] = {
        {dl, "movie.mp4", "video", true, dl + "/Video/movie (1).mp4"},
        {dl, "clip.mp4", "video", true, dl + "/Video/clip.mp4"},
        {dl + "/Work", "notes.txt", "work", true, dl + "/Work/notes.txt"},
        {mine, "my-report.pdf", "documents", true, mine + "/my-report.pdf"},
        {dl + "/Video", "talk.mp3", "audio", true, dl + "/Video/talk.mp3"},
        {dl + "/./", "report.pdf", "documents", true, dl + "/Documents/report.pdf"},
        {dl, "thing.bin", "other", true, dl + "/thing.bin"},
        {dl, "song.mp3", "audio", false, dl + "/song.mp3"},
        {dl + "/Music", "tune.mp3", "audio", true, dl + "/Music/tune.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        settings_->set<Key::categorize_into_folders>(c.sorting);
        const qint64 id = add_at(c.folder, c.name, c.category);
        write(c.folder + "/" + c.name, "12345");
        log_.notes.clear();
        m()._on_done(id, c.folder + "/" + c.name);
        const Job& j = job(id);
        EXPECT_EQ(j.status, Status::COMPLETED);
        EXPECT_EQ(j.progress, 100.0);
        EXPECT_EQ(QDir(j.output_path).filePath(*j.filename), c.want);
        EXPECT_TRUE(QFileInfo(c.want).isFile());
        EXPECT_EQ(j.total_bytes, 5);
        EXPECT_EQ(j.downloaded_bytes, 5);
        const QVariantMap r = row(id);
        EXPECT_EQ(r.value("status").toString(), "completed");
        EXPECT_EQ(QDir(r.value("output_path").toString()).filePath(r.value("filename").toString()), c.want);
        EXPECT_EQ(log_.notes, QStringList{"Download complete|" + QFileInfo(c.want).fileName()});
    }
    QFile older(dl + "/Video/movie.mp4");
    ASSERT_TRUE(older.open(QIODevice::ReadOnly));
    EXPECT_EQ(older.readAll(), "older");

    // A folder for a path (yt-dlp could not name the result) keeps name and folder; no note when off.
    settings_->set<Key::notify_on_complete>(false);
    const qint64 v = add_at(dl, "named.mp4", "video");
    log_.notes.clear();
    m()._on_done(v, dl);
    EXPECT_EQ(status(v), "completed");
    EXPECT_EQ(job(v).filename, std::optional<QString>("named.mp4"));
    EXPECT_EQ(job(v).output_path, dl);
    EXPECT_TRUE(log_.notes.isEmpty());
}

// The engine's category (from the name it settled on) replaces a detected one, never one the
// user picked; the pick is stored with the job and holds after a restart.
TEST_F(ManagerTest, AnEngineCategoryNeverReplacesTheUsersPick) {
    make_manager();
    const auto add = [&](const QString& name, std::optional<QString> category, bool chosen) {
        return m().add({.url = "https://example.com/" + name,
                        .filename = name,
                        .category = category,
                        .category_chosen = chosen,
                        .scheduled_at = QString("2099-01-01T00:00:00Z")});
    };
    const qint64 picked = add("song.mp3", QStringLiteral("podcasts"), true);
    const qint64 detected = add("song.bin", QStringLiteral("other"), false);
    const qint64 derived = add("clip", std::nullopt, true);  // nothing picked: "chosen" alone means nothing
    EXPECT_EQ(job(picked).category, "podcasts");
    EXPECT_EQ(job(derived).category, Category::OTHER);
    for (qint64 id : {picked, detected, derived}) m()._on_progress(id, {.filename = QStringLiteral("song.mp3"), .category = Category::AUDIO});
    EXPECT_EQ(job(picked).category, "podcasts");
    EXPECT_EQ(job(detected).category, Category::AUDIO);
    EXPECT_EQ(job(derived).category, Category::AUDIO);

    // Finished in the download folder: a custom category stays in the folder itself.
    const QString path = downloads() + "/song.mp3";
    QDir().mkpath(downloads());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("mp3");
    f.close();
    m()._on_done(picked, path);
    EXPECT_EQ(job(picked).category, "podcasts");
    EXPECT_EQ(row(picked).value("category").toString(), "podcasts");
    EXPECT_TRUE(QFileInfo(path).isFile());

    manager_.reset();
    make_manager();
    m()._on_progress(picked, {.category = Category::AUDIO});
    EXPECT_EQ(job(picked).category, "podcasts");
    EXPECT_TRUE(job(picked).options.keeps_category());
    EXPECT_FALSE(job(detected).options.keeps_category());
}

// What the Download box showed (a size, a video's title before the engine names the file)
// shows in the row; the engine's own figures replace it.
TEST_F(ManagerTest, AJobAddedForLaterKeepsTheNameAndSizeItWasShownWith) {
    make_manager();
    const qint64 video = m().add({.url = "https://www.youtube.com/watch?v=abc",
                                  .shown_name = QStringLiteral("My Clip.mp4"),
                                  .total_bytes = 5242880,
                                  .scheduled_at = QString("2099-01-01T00:00:00Z")});
    const qint64 named = m().add({.url = "https://example.com/get?id=1",
                                  .filename = QStringLiteral("report.pdf"),
                                  .shown_name = QStringLiteral("ignored.pdf"),
                                  .total_bytes = 1024,
                                  .scheduled_at = QString("2099-01-01T00:00:00Z")});
    EXPECT_EQ(job(video).display_name(), "My Clip.mp4");
    EXPECT_FALSE(job(video).filename.has_value());  // the video engine still names the file
    EXPECT_EQ(job(video).total_bytes, 5242880);
    EXPECT_EQ(job(named).display_name(), "report.pdf");
    EXPECT_FALSE(job(named).options.shown_name.has_value());
    EXPECT_EQ(row(named).value("total_bytes").toLongLong(), 1024);

    manager_.reset();
    make_manager();
    EXPECT_EQ(job(video).display_name(), "My Clip.mp4");
    EXPECT_EQ(job(video).total_bytes, 5242880);
    m()._on_progress(video, {.filename = QStringLiteral("My Clip.webm"), .total_bytes = 6000000});
    EXPECT_EQ(job(video).display_name(), "My Clip.webm");
    EXPECT_EQ(job(video).total_bytes, 6000000);
}

TEST_F(ManagerTest, ErrorsFailTheJobExceptTheFirstWebPageAnswer) {
    make_manager();
    const qint64 h = m().add({.url = "https://example.com/page.html", .filename = QString("page.html")});
    ASSERT_EQ(status(h), "downloading");
    log_.notes.clear();
    m()._on_error(h, "RuntimeError: the server sent a web page instead of the file");
    EXPECT_EQ(status(h), "downloading");
    EXPECT_TRUE(m().has_engine(h));
    EXPECT_TRUE(job(h).options.fallback());
    EXPECT_TRUE(Job::from_row(row(h)).options.fallback());
    // The run's parameters are never written with the job's options.
    EXPECT_EQ(row(h).value("options").toString(), R"({"_ytdlp_fallback":true})");
    EXPECT_TRUE(log_.notes.isEmpty());
    // The relaunched child was handed the flag, so it picks the video engine.
    ASSERT_TRUE(spin_until([&] {
        for (const auto& line : job_line_list())
            if (line.value("id", 0LL) == h && line["options"].value("_ytdlp_fallback", false)) return true;
        return false;
    }));
    // On the fallback a second failure is final, with the message unchanged.
    m()._on_error(h, "ERROR: Unsupported URL: web page");
    EXPECT_EQ(status(h), "failed");
    EXPECT_EQ(job(h).error_message, std::optional<QString>("ERROR: Unsupported URL: web page"));
    EXPECT_EQ(log_.notes, QStringList{"Download failed|ERROR: Unsupported URL: web page"});

    // Any other error fails at once; an expired link loses its prefix and waits for a refresh.
    const qint64 e = m().add({.url = "https://example.com/e.zip", .filename = QString("e.zip")});
    log_.notes.clear();
    m()._on_error(e, "[[LINK_EXPIRED]] The download link expired.");
    EXPECT_EQ(status(e), "failed");
    EXPECT_EQ(job(e).error_message, std::optional<QString>("The download link expired."));
    EXPECT_EQ(row(e).value("error_message").toString(), "The download link expired.");
    EXPECT_TRUE(Job::from_row(row(e)).options.refresh());
    EXPECT_EQ(log_.notes, QStringList{"Download failed|The download link expired."});
    EXPECT_FALSE(m().has_engine(e));

    // Only an HTTP job whose error mentions a web page (any letter case) goes to yt-dlp.
    struct Case {
        QString url, message;
        bool falls_back;
    } cases[] = {
        {"https://example.com/a.zip", "HTTP Error 404: Not Found", false},
        {"https://example.com/b.zip", "The server sent a Web Page, not a file", true},
        {"https://www.youtube.com/watch?v=x", "ERROR: got a web page", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        const qint64 id = m().add({.url = c.url, .scheduled_at = QString("2099-01-01T00:00:00Z")});
        log_.notes.clear();
        m()._on_error(id, c.message);
        EXPECT_EQ(status(id), c.falls_back ? "downloading" : "failed");
        EXPECT_EQ(job(id).options.fallback(), c.falls_back);
        EXPECT_EQ(log_.notes, c.falls_back ? QStringList{} : QStringList{"Download failed|" + c.message});
        EXPECT_EQ(job(id).error_message, c.falls_back ? std::nullopt : std::optional<QString>(c.message));
    }

    // An error for a removed job still tells the user.
    log_.notes.clear();
    m()._on_error(12345, "HTTP 500");
    EXPECT_EQ(log_.notes, QStringList{"Download failed|HTTP 500"});
}

TEST_F(ManagerTest, ExpiredJobIsRefreshedByTheSameFileInTheSameFolder) {
    make_manager();
    const QString folder = downloads() + "/sub";
    const qint64 id = m().add({.url = "https://old.example.com/f.zip?sig=1", .out_dir = folder, .filename = QString("f.zip"), .options = {.quality = QStringLiteral("best"), .headers = QMap<QString, QString>{{"Cookie", "old"}}}});
    m()._on_error(id, "[[LINK_EXPIRED]] expired");
    ASSERT_EQ(status(id), "failed");
    const qsizetype count = m().jobs().size();

    // Another name or another folder makes a new job.
    const qint64 other =
        m().add({.url = "https://new.example.com/g.zip", .out_dir = folder, .filename = QString("g.zip"), .scheduled_at = QString("2099-01-01T00:00:00Z")});
    EXPECT_NE(other, id);
    const qint64 elsewhere = m().add({.url = "https://new.example.com/f.zip", .out_dir = downloads(), .filename = QString("f.zip"), .scheduled_at = QString("2099-01-01T00:00:00Z")});
    EXPECT_NE(elsewhere, id);
    EXPECT_EQ(m().jobs().size(), count + 2);

    // Same name, same folder written differently: the expired job resumes with the new link.
    const qint64 again =
        m().add({.url = "https://new.example.com/f.zip?sig=2", .out_dir = downloads() + "/./sub/", .filename = QString("f.zip"), .options = {.headers = QMap<QString, QString>{{"Cookie", "new"}}, .cookies = nlohmann::ordered_json::parse(R"([{"name":"c","value":"1"}])")}});
    EXPECT_EQ(again, id);
    EXPECT_EQ(m().jobs().size(), count + 2);
    const Job& j = job(id);
    EXPECT_EQ(j.url, "https://new.example.com/f.zip?sig=2");
    EXPECT_EQ(j.options.headers->value("Cookie"), "new");
    EXPECT_EQ(j.options.cookies->dump(), R"([{"name":"c","value":"1"}])");
    EXPECT_EQ(j.options.quality, QStringLiteral("best"));
    EXPECT_FALSE(j.options.refresh());
    EXPECT_FALSE(j.error_message.has_value());
    EXPECT_EQ(j.status, Status::DOWNLOADING);
    const QVariantMap r = row(id);
    EXPECT_EQ(r.value("url").toString(), j.url);
    EXPECT_TRUE(r.value("error_message").isNull());
    // Once refreshed it is an ordinary job again: a further add makes a new one.
    EXPECT_NE(
        m().add({.url = "https://new.example.com/f.zip", .out_dir = folder, .filename = QString("f.zip"), .scheduled_at = QString("2099-01-01T00:00:00Z")}),
        id);
}

TEST_F(ManagerTest, RefreshOfAnExpiredJobPausedInPlaceRunsAgainWithTheFreshLink) {
    // An expired job the user resumed (still on the old link) and paused: its engine idles in place.
    Job expired;
    expired.url = QStringLiteral("https://old.example.com/f.zip?sig=1");
    expired.status = Status::FAILED;
    expired.output_path = downloads();
    expired.filename = QStringLiteral("f.zip");
    expired.options.needs_refresh = true;
    const qint64 id = db_->insert(expired);
    make_manager();
    m().resume(id);
    ASSERT_TRUE(spin_until([&] { return trace().size() == 1; }));
    m().pause(id);
    ASSERT_TRUE(m().has_engine(id));

    const QString fresh = QStringLiteral("https://new.example.com/f.zip?sig=2");
    EXPECT_EQ(m().add({.url = fresh, .out_dir = downloads(), .filename = QString("f.zip")}), id);
    EXPECT_EQ(m().jobs().size(), 1);
    // The idle engine with the old link is ended first; the new run is handed the fresh link.
    ASSERT_TRUE(spin_until([&] { return trace().size() == 3 && status(id) == "downloading"; }));
    const QStringList t = trace();
    EXPECT_TRUE(t[1].startsWith("end") && t[2].startsWith("start"));
    EXPECT_TRUE(t.filter("overlap").isEmpty());
    QStringList urls;
    for (const auto& line : job_line_list()) urls << QString::fromStdString(line.value("url", std::string()));
    urls.sort();
    EXPECT_EQ(urls, (QStringList{fresh, expired.url}));
}

// ---- stale events and overlapping runs ------------------------------------------------------------

TEST_F(ManagerTest, StopThenImmediateResumeNeverOverlapsTwoChildrenAndIgnoresTheOldRun) {
    make_manager();
    const qint64 id = m().add({.url = "https://example.com/x.bin"});
    ASSERT_TRUE(spin_until([&] { return trace().size() == 1; }));
    const BaseEngine* first = m().engine_of(id);
    m().cancel(id);
    m().resume(id);
    // The old child's "stopped" arrives after the relaunch was asked for; it must not stop the new run.
    ASSERT_TRUE(
        spin_until([&] { return status(id) == "downloading" && m().engine_of(id) && m().engine_of(id) != first; }));
    ASSERT_TRUE(spin_until([&] { return trace().size() == 3; }));
    spin_for(300);
    EXPECT_EQ(status(id), "downloading");
    const QStringList t = trace();
    EXPECT_TRUE(t.filter("overlap").isEmpty());
    EXPECT_TRUE(t[0].startsWith("start") && t[1].startsWith("end") && t[2].startsWith("start"));
    EXPECT_EQ(t[0].mid(6), t[1].mid(4));
}

#ifndef _WIN32
TEST_F(ManagerTest, ChildIgnoringStopIsKilledBeforeTheJobRunsAgain) {
    use_sleeper_child(/*ignore_stop=*/true);
    make_manager();
    const qint64 id = m().add({.url = "https://example.com/x.bin"});
    ASSERT_TRUE(spin_until([&] { return trace().size() == 1; }));
    QElapsedTimer t;
    t.start();
    m().cancel(id);
    m().resume(id);
    EXPECT_EQ(status(id), "queued");  // waits for the old child
    ASSERT_TRUE(spin_until([&] { return status(id) == "downloading"; }, IsolatedEngine::KILL_GRACE_MS + 6000));
    EXPECT_GE(t.elapsed(), IsolatedEngine::KILL_GRACE_MS - 200);
    ASSERT_TRUE(spin_until([&] { return trace().size() == 2; }));
    EXPECT_TRUE(trace().filter("overlap").isEmpty());
}
#endif

// ---- removing and files -----------------------------------------------------------------------------

TEST_F(ManagerTest, RemoveDeletesOnlyThisJobsTemporaryFilesAndTheFileOnRequest) {
    make_manager();
    const QString dl = downloads();
    auto exists = [&](const QString& n) { return QFileInfo::exists(dl + "/" + n); };
    struct Case {
        const char* what;
        const char* url;
        const char* type;
        const char* name;
        QStringList gone, kept;
    };
    // Every case shares one folder, so each job's neighbours are the other cases' files too.
    const std::vector<Case> cases = {
        {"an HTTP job takes its own partial file and journal only",
         "https://example.com/report.pdf",
         "auto",
         "report.pdf",
         {"report.pdf.part", "report.pdf.part.meta", "report.pdf.part.meta.tmp", "report.pdf.PART"},
         {"report.pdf", "report.docx.part", "report.docx.part.meta", "report.docx.part.meta.tmp", "report (1).pdf.part",
          "report.pdf.partial", "report.temp.pdf", "report.final.pdf.part", "reports.pdf.part", "report.part"}},
        {"a media job takes yt-dlp's partial, state, fragment and stream files",
         "https://example.com/v/index.m3u8",
         "hls",
         "name.mp4",
         {"name.mp4.part", "name.mp4.ytdl", "name.mp4.part-Frag6.part", "name.mp4.part-Frag6", "name.f137.mp4.part",
          "name.f137.mp4.ytdl", "name.f137.mp4.part-Frag3", "name.f251.webm.part-Frag10.part",
          "name.fhls-720p.mp4.part", "name.temp.mp4", "name.mp4.part.aria2", "name.mp4.part.frag.urls"},
         {"name.mp4", "name (1).mp4.part", "name (1).f137.mp4.part", "names.mp4.part", "other.part", "name.docx.part",
          "name.final.mp4.part", "name.f137.mp4", "name.temp.webm"}},
    };
    QStringList all;
    for (const auto& c : cases) all << c.gone << c.kept;
#ifndef _WIN32
    all << "NAME.mp4.part";  // letter case of the name counts where the file system says so
#endif
    for (const QString& n : all) {
        QFile f(dl + "/" + n);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << n.toStdString();
    }
    QDir().mkpath(dl + "/name.mp4.part-Frag2");  // a folder is never deleted
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 id = m().add({.url = c.url, .type = job_type_from_text(QString::fromLatin1(c.type)), .out_dir = dl, .filename = QString(c.name), .scheduled_at = QString("2099-01-01T00:00:00Z")});
        ASSERT_GT(id, 0);
        m().remove(id, false);
        EXPECT_FALSE(m().has_job(id));
        EXPECT_EQ(log_.removed.last(), id);
        EXPECT_TRUE(row(id).isEmpty());
        for (const QString& n : c.gone) EXPECT_FALSE(exists(n)) << n.toStdString();
        for (const auto& other : cases)
            for (const QString& n : other.kept) EXPECT_TRUE(exists(n)) << n.toStdString();
    }
    EXPECT_TRUE(exists("name.mp4.part-Frag2"));
#ifndef _WIN32
    EXPECT_TRUE(exists("NAME.mp4.part"));
#endif

    const qint64 del =
        m().add({.url = "https://example.com/name.mp4", .out_dir = dl, .filename = QString("name.mp4"), .scheduled_at = QString("2099-01-01T00:00:00Z")});
    m().remove(del, true);
    EXPECT_FALSE(exists("name.mp4"));
    EXPECT_TRUE(exists("name (1).mp4.part"));
    EXPECT_TRUE(exists("report.pdf"));
}

TEST_F(ManagerTest, RemovingARunningJobStopsItsEngineAndLaterEventsChangeNothing) {
    make_manager();
    const qint64 id = m().add({.url = "https://example.com/r.bin"});
    ASSERT_TRUE(spin_until([&] { return trace().size() == 1; }));
    const qint64 waiting = m().add({.url = "https://example.com/w.bin", .autostart = false});
    settings_->set<Key::max_concurrent>(1);
    m().remove(id);
    EXPECT_FALSE(m().has_job(id));
    EXPECT_EQ(trace().value(1).left(3), "end");  // remove waited for the engine
    EXPECT_EQ(status(waiting), "downloading");
    m()._on_progress(id, {.downloaded_bytes = 5});
    m()._on_stopped(id);
    EXPECT_FALSE(m().has_job(id));
    spin_for(200);
    EXPECT_EQ(status(waiting), "downloading");
}

// ---- shutdown ------------------------------------------------------------------------------------------

TEST_F(ManagerTest, ShutdownLeavesRunningJobsPausedInTheStoreAndRemovesTheMarker) {
    settings_->set<Key::max_concurrent>(2);
    make_manager();
    const qint64 a = m().add({.url = "https://example.com/a.bin"});
    const qint64 b = m().add({.url = "https://example.com/b.bin"});
    const qint64 q = m().add({.url = "https://example.com/q.bin"});
    ASSERT_TRUE(spin_until([&] { return trace().size() == 2; }));
    const int updates = static_cast<int>(log_.updated.size());
    m().shutdown();
    EXPECT_FALSE(QFileInfo::exists(marker()));
    EXPECT_EQ(row(a).value("status").toString(), "paused");
    EXPECT_EQ(row(b).value("status").toString(), "paused");
    EXPECT_EQ(row(a).value("speed_bps").toLongLong(), 0);
    EXPECT_EQ(row(q).value("status").toString(), "queued");
    EXPECT_EQ(status(a), "downloading");  // memory is left as it was
    // The engines' late "stopped" events change nothing, and nothing else starts.
    spin_for(500);
    EXPECT_EQ(row(a).value("status").toString(), "paused");
    EXPECT_EQ(status(q), "queued");
    EXPECT_EQ(log_.updated.size(), updates);
    EXPECT_EQ(trace().filter("start").size(), 2);

    // The next start parks the queued job and, after a clean exit, may resume.
    manager_.reset();
    make_manager();
    EXPECT_EQ(status(q), "paused");
}

// ---- real engines against a local HTTP server -----------------------------------------------------

TEST_F(ManagerTest, FiveRealDownloadsWithThreeSlotsStartInIdOrder) {
    use_real_engines(false);
    test::TestHttpServer& fast = server(64 * 1024, 3);
    test::TestHttpServer& slow = server(16 * 1024 * 1024, 4);
    slow.faults().rate_bps = 256 * 1024;
    make_manager();
    QList<qint64> ids;
    ids << m().add({.url = fast.url("/first.bin")});
    for (int i = 2; i <= 5; ++i) ids << m().add({.url = slow.url(QString("/s%1.bin").arg(i))});
    EXPECT_EQ(status(ids[0]), "downloading");
    EXPECT_EQ(status(ids[1]), "downloading");
    EXPECT_EQ(status(ids[2]), "downloading");
    EXPECT_EQ(status(ids[3]), "queued");
    EXPECT_EQ(status(ids[4]), "queued");
    ASSERT_TRUE(spin_until([&] { return status(ids[0]) == "completed"; }, 20000)) << status(ids[0]).toStdString();
    EXPECT_EQ(status(ids[3]), "downloading");
    EXPECT_EQ(status(ids[4]), "queued");
    EXPECT_EQ(m().active_count(), 3);
    const Job& done = job(ids[0]);
    EXPECT_TRUE(test::file_matches_pattern(QDir(done.output_path).filePath(*done.filename), 64 * 1024, 3));
    EXPECT_EQ(log_.notes, QStringList{"Download complete|first.bin"});
}

TEST_F(ManagerTest, PausedHttpDownloadResumesInPlaceWithTheSameEngineAndShare) {
    use_real_engines(false);
    settings_->set<Key::speed_limit>("2 MB/s");
    test::TestHttpServer& srv = server(8 * 1024 * 1024, 5);
    srv.faults().rate_bps = 512 * 1024;
    make_manager();
    const qint64 id = m().add({.url = srv.url("/big.bin")});
    ASSERT_TRUE(spin_until([&] { return job(id).downloaded_bytes > 0; }));
    const BaseEngine* engine = m().engine_of(id);
    const qint64 share = m().engine_of(id)->launch.speed_limit_bps;
    EXPECT_EQ(share, 2 * 1024 * 1024);
    m().pause(id);
    EXPECT_EQ(status(id), "paused");
    spin_for(700);
    EXPECT_EQ(m().engine_of(id), engine);
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(status(id), "paused");
    settings_->set<Key::speed_limit>("1 MB/s");
    m().resume(id);
    EXPECT_EQ(status(id), "downloading");
    EXPECT_EQ(m().engine_of(id), engine);
    EXPECT_EQ(m().engine_of(id)->launch.speed_limit_bps, share);
    const qint64 before = job(id).downloaded_bytes;
    ASSERT_TRUE(spin_until([&] { return job(id).downloaded_bytes > before; }));
    m().cancel(id);
}

TEST_F(ManagerTest, KilledDownloadChildFailsCleanlyAndTheRelaunchResumes) {
#ifdef _WIN32
    GTEST_SKIP() << "uses POSIX signals";
#else
    use_real_engines(true);
    const qint64 size = 3 * 1024 * 1024;
    test::TestHttpServer& srv = server(size, 9);
    srv.faults().rate_bps = 384 * 1024;
    make_manager();
    const qint64 id = m().add({.url = srv.url("/kill.bin")});
    // Killed once the resume journal vouches for some of the bytes (it is saved about once a second).
    const QString journal = downloads() + "/kill.bin.part.meta";
    auto journal_done = [&] {
        QFile f(journal);
        if (!f.open(QIODevice::ReadOnly)) return std::int64_t{0};
        const auto j = nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
        std::int64_t done = 0;
        if (j.is_object() && j.contains("segments") && j["segments"].is_array())
            for (const auto& seg : j["segments"]) done += seg.value("done", std::int64_t{0});
        return done;
    };
    ASSERT_TRUE(spin_until([&] { return job(id).downloaded_bytes > size / 5 && journal_done() > 0; }, 20000));
    // Find our download child and kill it the hard way (nothing waits, so it is the only one).
    const QList<qint64> children = download_children();
    ASSERT_EQ(children.size(), 1);
    const qint64 child = children.first();
    ASSERT_GT(child, 0);
    log_.notes.clear();
    ASSERT_EQ(::kill(static_cast<pid_t>(child), SIGKILL), 0);
    ASSERT_TRUE(spin_until([&] { return status(id) == "failed"; }));
    const QString text =
        "the download process stopped unexpectedly (exit -9). Try again — the file resumes where it left off.";
    EXPECT_EQ(job(id).error_message, std::optional<QString>(text));
    EXPECT_EQ(log_.notes, QStringList{"Download failed|" + text});

    const std::int64_t sent_before = srv.bytes_sent();
    srv.faults().rate_bps = 0;
    m().resume(id);
    ASSERT_TRUE(spin_until([&] { return status(id) == "completed"; }, 30000)) << status(id).toStdString();
    const Job& j = job(id);
    const QString file = QDir(j.output_path).filePath(*j.filename);
    EXPECT_EQ(test::sha256_file(file), [&] {
        const QString ref = dir_.filePath("reference.bin");
        EXPECT_TRUE(test::write_pattern_file(ref, size, 9));
        return test::sha256_file(ref);
    }());
    // The relaunch fetched only what was missing.
    EXPECT_LT(srv.bytes_sent() - sent_before, size);
#endif
}

// ---- finishing ------------------------------------------------------------------------------

// A job whose run was cut off after its download was complete (the finish record beside the name
// it was saved as says where its file is) ends done on that file when it runs again, without a
// download child; a record that does not vouch for a file of this job leaves the job to run.
TEST_F(ManagerTest, AJobFoundFinishedOnDiskEndsDoneWithoutRunning) {
    const QString dl = downloads();
    const QByteArray data(70000, 'x');
    auto write = [](const QString& p, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(p).absolutePath());
        QFile f(p);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    struct Case {
        const char* what;
        QString on_disk;    // where the bytes lie
        QString moving_to;  // the record's move under way
        qint64 record_job;  // 0: this job
        qint64 total;       // the record's length (0: the data's)
        QString want;       // the file the job ends done on; "" when it runs
    };
    const Case cases[] = {
        {"renamed into place, not yet sorted", "a.zip", "", 0, 0, dl + "/Compressed/a.zip"},
        {"cut off before the rename", "b.zip.part", "", 0, 0, dl + "/Compressed/b.zip"},
        {"cut off after the move to its folder", "Compressed/c.zip", dl + "/Compressed/c.zip", 0, 0,
         dl + "/Compressed/c.zip"},
        {"cut off before the move", "d.zip", dl + "/Compressed/d.zip", 0, 0, dl + "/Compressed/d.zip"},
        {"another job's record", "e.zip", "", 999, 0, ""},
        {"a file of another length", "f.zip", "", 0, 5, ""},
    };
    make_manager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString name = c.on_disk.section('/', -1);
        name.remove(".part");
        const qint64 id = m().add({.url = "https://example.com/" + name,
                                   .out_dir = dl,
                                   .filename = name,
                                   .scheduled_at = QString("2099-01-01T00:00:00Z")});
        ASSERT_GT(id, 0);
        ASSERT_TRUE(write(dl + "/" + c.on_disk, data));
        const FinishRecord rec{c.record_job ? c.record_job : id, c.total ? c.total : data.size(), dl + "/" + name,
                               QString(), c.moving_to};
        ASSERT_TRUE(write_finish_record(finish_record_path(dl + "/" + name), rec));
        m().resume(id);
        if (c.want.isEmpty()) {
            EXPECT_EQ(status(id), "downloading");
            m().cancel(id);
            continue;
        }
        EXPECT_EQ(status(id), "completed");
        EXPECT_EQ(QDir(job(id).output_path).filePath(*job(id).filename), c.want);
        QFile f(c.want);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), data);
        EXPECT_EQ(row(id).value("status").toString(), "completed");
        // The record went with the job stored as done; nothing of the run is left.
        for (const QString& left : {name, name + ".part", name + ".part.meta"})
            EXPECT_FALSE(QFileInfo::exists(dl + "/" + left)) << left.toStdString();
    }
    EXPECT_TRUE(spin_until([&] { return job_line_list().size() == 2; }));  // only the two that ran had a child
}

// Real downloads cut off by a kill at each step of their finishing (the download child's, or the
// manager's own in a stand-in process of this program): the next run has the job done on the one
// file, under its name, with the right bytes, and fetches nothing.
TEST_F(ManagerTest, AKillAnywhereInFinishingEndsDoneOnTheOneFile) {
#ifdef _WIN32
    GTEST_SKIP() << "the stand-in manager is killed with POSIX signals";
#else
    const qint64 size = 3 * 1048576;
    test::TestHttpServer& srv = server(size, 17);
    const QString reference = dir_.filePath("reference.bin");
    ASSERT_TRUE(test::write_pattern_file(reference, size, 17));
    const QString want_sha = test::sha256_file(reference);
    const bool media = serve_media();
    enum Kind { SEGMENTED, ONE_STREAM, VIDEO };
    struct Case {
        const char* point;
        Kind kind;
        bool manager_dies;
    } cases[] = {
        {"finish-recorded", SEGMENTED, false}, {"finish-renamed", SEGMENTED, false},
        {"finish-moving", SEGMENTED, true},    {"finish-moved", SEGMENTED, true},
        {"finish-stored", SEGMENTED, true},    {"finish-recorded", ONE_STREAM, false},
        {"finish-renamed", ONE_STREAM, false}, {"finish-moved", ONE_STREAM, true},
        {"finish-recorded", VIDEO, false},     {"finish-moved", VIDEO, true},
    };
    const QString dl = downloads();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.point) + (c.kind == SEGMENTED    ? ", segmented"
                                             : c.kind == ONE_STREAM ? ", one stream"
                                                                    : ", yt-dlp"));
        if (c.kind == VIDEO && !media) continue;  // yt-dlp or ffmpeg is missing
        const QString name = c.kind == VIDEO ? QStringLiteral("manifest.mp4") : QStringLiteral("f%1.zip").arg(n++);
        const QString url = c.kind == VIDEO ? media_->url("dash/manifest.mpd") : srv.url("/get/" + name);
        srv.faults().accept_ranges = c.kind != ONE_STREAM;
        QProcess stand_in;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(test::STAND_IN_VAR);  // a manager of its own, with real children
        env.insert("TOLV_TEST_FINISH_HOME", dir_.path());
        env.insert("TOLV_TEST_FINISH_URL", url);
        if (c.kind == VIDEO) env.insert("TOLV_TEST_FINISH_TYPE", "hls");
        env.insert("TOLV_TEST_KILL_AT", c.point);
        stand_in.setProcessEnvironment(env);
        stand_in.setStandardOutputFile(QProcess::nullDevice());
        stand_in.setStandardErrorFile(QProcess::nullDevice());
        stand_in.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=ManagerTest.FinishingStandIn"});
        ASSERT_TRUE(stand_in.waitForFinished(60000));
        ASSERT_EQ(stand_in.exitStatus(), c.manager_dies ? QProcess::CrashExit : QProcess::NormalExit);
        if (!c.manager_dies) {
            ASSERT_EQ(stand_in.exitCode(), 0);
        }
        const std::int64_t sent = srv.bytes_sent();
        const size_t requests = srv.requests().size();
        if (media) media_->clear_counts();

        use_real_engines(true);
        make_manager();
        qint64 id = -1;
        for (const Job& j : m().jobs())
            if (j.url == url) id = j.id;
        ASSERT_GT(id, 0);
        // Done once loaded: the job needs no run of its own.
        ASSERT_EQ(status(id), "completed") << job(id).error_message.value_or("").toStdString();
        const QString file = QDir(job(id).output_path).filePath(*job(id).filename);
        EXPECT_EQ(file, dl + (c.kind == VIDEO ? "/Video/" : "/Compressed/") + name);
        if (c.kind == VIDEO) {
            EXPECT_NEAR(media_duration(file), 3.0, 0.4);
        } else {
            EXPECT_EQ(test::sha256_file(file), want_sha);
        }
        EXPECT_EQ(QDir(row(id).value("output_path").toString()).filePath(row(id).value("filename").toString()), file);
        spin_for(300);  // time for anything that would still fetch
        EXPECT_EQ(srv.bytes_sent(), sent);
        EXPECT_EQ(srv.requests().size(), requests);
        if (media) {
            EXPECT_EQ(media_->gets("/dash/manifest.mpd"), 0);
        }
        // One file of the name, nothing numbered, nothing of the run left (a kill between
        // storing the job and removing its record leaves that record, which vouches for nothing
        // but this job's file).
        QStringList found;
        QDirIterator it(dl, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString p = it.next();
            if (QFileInfo(p).fileName().startsWith(name.chopped(4))) found << QDir(dl).relativeFilePath(p);
        }
        found.sort();
        QStringList expected{QDir(dl).relativeFilePath(file)};
        if (QString(c.point) == "finish-stored") expected << name + ".part.meta";
        expected.sort();
        EXPECT_EQ(found, expected);
        m().remove(id, /*delete_files=*/true);  // the next case may fetch the same name
        manager_.reset();
    }
#endif
}

// The manager of AKillAnywhereInFinishingEndsDoneOnTheOneFile: one real download into the
// download folder's root (its category folder is Compressed), over that test's files.
TEST_F(ManagerTest, FinishingStandIn) {
    const QString home = qEnvironmentVariable("TOLV_TEST_FINISH_HOME");
    if (home.isEmpty()) GTEST_SKIP() << "runs only inside AKillAnywhereInFinishingEndsDoneOnTheOneFile";
    Settings settings(home + "/settings.json");
    Database db(home + "/downloads.db");
    use_real_engines(true);
    settings.set<Key::isolate_downloads>(true);
    DownloadManager manager(db, settings, home + "/.running");
    AddRequest request{.url = qEnvironmentVariable("TOLV_TEST_FINISH_URL"),
                       .out_dir = settings.get<Key::download_dir>()};
    if (qEnvironmentVariable("TOLV_TEST_FINISH_TYPE") == "hls")
        request.type = JobType::HLS;  // named by yt-dlp
    else
        request.filename = request.url.section('/', -1);
    const qint64 id = manager.add(request);
    ASSERT_GT(id, 0);
    auto ended = [&] {
        const Job* j = manager.job(id);
        return j && (j->status == Status::COMPLETED || j->status == Status::FAILED);
    };
    ASSERT_TRUE(spin_until(ended, 30000));
    // A child killed in its finishing leaves the file complete: the job is done all the same.
    EXPECT_EQ(manager.job(id)->status, Status::COMPLETED) << manager.job(id)->error_message.value_or("").toStdString();
    manager.shutdown();
}

TEST_F(ManagerTest, ExpiredLinkIsRefreshedAndFinishesFromThePartialFile) {
    use_real_engines(false);
    const qint64 size = 2 * 1024 * 1024;
    test::TestHttpServer& srv = server(size, 11);
    srv.faults().rate_bps = 256 * 1024;
    make_manager();
    const QString folder = downloads();
    const qint64 id = m().add({.url = srv.url("/exp.bin?token=old"), .out_dir = folder, .filename = QString("exp.bin")});
    ASSERT_TRUE(spin_until([&] { return job(id).downloaded_bytes > size / 5; }, 20000));
    m().cancel(id);
    ASSERT_TRUE(spin_until([&] { return QFileInfo::exists(folder + "/exp.bin.part.meta") && !m().engine_of(id); }));
    spin_for(300);

    // From now on the link refuses every range request: the next run gives up as "expired".
    srv.faults().range_403_count = 1'000'000;
    log_.notes.clear();
    m().resume(id);
    ASSERT_TRUE(spin_until([&] { return status(id) == "failed"; }, 30000)) << status(id).toStdString();
    EXPECT_TRUE(job(id).options.refresh());
    const QString msg = job(id).error_message.value_or("");
    EXPECT_FALSE(msg.startsWith("[[LINK_EXPIRED]]"));
    EXPECT_FALSE(msg.isEmpty());
    EXPECT_EQ(log_.notes, QStringList{"Download failed|" + msg});

    // The browser hands the same file over again with a fresh link: the same job finishes it.
    srv.faults().range_403_count = 0;
    srv.faults().rate_bps = 0;
    const std::int64_t sent_before = srv.bytes_sent();
    EXPECT_EQ(m().add({.url = srv.url("/exp.bin?token=new"), .out_dir = folder, .filename = QString("exp.bin")}), id);
    EXPECT_EQ(job(id).url, srv.url("/exp.bin?token=new"));
    ASSERT_TRUE(spin_until([&] { return status(id) == "completed"; }, 30000)) << status(id).toStdString();
    const Job& j = job(id);
    EXPECT_TRUE(test::file_matches_pattern(QDir(j.output_path).filePath(*j.filename), size, 11));
    EXPECT_LT(srv.bytes_sent() - sent_before, size - size / 5 + 64 * 1024);
    EXPECT_EQ(m().jobs().size(), 1);
}

TEST_F(ManagerTest, HtmlAnswerRelaunchesOnTheVideoEngineWithoutNotification) {
    use_real_engines(true);
    const QString site = dir_.filePath("site");
    QDir().mkpath(site);
    {
        QFile page(site + "/page.html");
        ASSERT_TRUE(page.open(QIODevice::WriteOnly));
        page.write("<!doctype html><html><head><title>Nothing here</title></head><body><p>Hello</p></body></html>\n");
    }
    // A Windows program under wine cannot start this machine's nginx (it would give it Windows
    // paths): the in-process folder server answers in its manner there.
#ifdef _WIN32
    test::FolderHttpServer web(site);
#else
    test::NginxServer web(site);
#endif
    ASSERT_TRUE(web.ok()) << web.error().toStdString();
    make_manager();
    const qint64 id = m().add({.url = web.url("page.html")});
    ASSERT_EQ(job(id).jtype, JobType::HTTP);
    // The HTTP engine refuses the page; the job goes on through yt-dlp, without a word to the user.
    ASSERT_TRUE(spin_until([&] { return job(id).options.fallback(); }, 20000));
    EXPECT_EQ(status(id), "downloading");
    EXPECT_TRUE(log_.notes.isEmpty());
    // yt-dlp finds nothing on the page: now the job fails, with yt-dlp's message.
    ASSERT_TRUE(spin_until([&] { return status(id) == "failed"; }, 30000))
        << status(id).toStdString() << " " << job(id).error_message.value_or("").toStdString();
    ASSERT_EQ(log_.notes.size(), 1);
    const QString msg = job(id).error_message.value_or("");
    EXPECT_FALSE(msg.contains("web page, not a file")) << msg.toStdString();
    EXPECT_FALSE(msg.isEmpty());
    EXPECT_EQ(log_.notes[0], "Download failed|" + msg);
    EXPECT_TRUE(Job::from_row(row(id)).options.fallback());
}

TEST_F(ManagerTest, PausedMediaDownloadContinuesItsPartialFilesAndEndsUnderItsFinalName) {
    if (!serve_media()) GTEST_SKIP() << "yt-dlp or ffmpeg is missing";
    use_real_engines(true);
    settings_->set<Key::speed_limit>("100K");
    make_manager();
    const QString dl = downloads();
    // Separate video and audio streams, merged at the end; the video's first chunk comes first.
    const qint64 id = m().add({.url = media_->url("dash/manifest.mpd"), .type = JobType::HLS, .out_dir = dl});
    ASSERT_GT(id, 0);
    ASSERT_TRUE(spin_until([&] { return media_->gets("/dash/chunk-stream0-00002.m4s") > 0; }, 30000))
        << status(id).toStdString() << " " << job(id).error_message.value_or("").toStdString();
    m().pause(id);
    ASSERT_TRUE(spin_until([&] { return status(id) == "paused" && !m().has_engine(id); }, 15000));
    // The job is named after the file it will end as, never after the stream being fetched.
    EXPECT_EQ(job(id).filename.value_or(""), "manifest.mp4");
    EXPECT_EQ(row(id).value("filename").toString(), "manifest.mp4");
    const QStringList partial = QDir(dl).entryList(QDir::Files);
    ASSERT_TRUE(partial.join(' ').contains(".part")) << partial.join(' ').toStdString();
    ASSERT_EQ(media_->gets("/dash/chunk-stream0-00001.m4s"), 1);

    settings_->set<Key::speed_limit>("");
    media_->clear_counts();
    m().resume(id);
    ASSERT_TRUE(spin_until([&] { return status(id) == "completed"; }, 40000))
        << status(id).toStdString() << " " << job(id).error_message.value_or("").toStdString();
    // The relaunch went on from the partial files: the finished chunk was not fetched again.
    EXPECT_EQ(media_->gets("/dash/chunk-stream0-00001.m4s"), 0);
    EXPECT_EQ(media_->gets("/dash/chunk-stream0-00003.m4s"), 1);
    EXPECT_EQ(job(id).filename.value_or(""), "manifest.mp4");
    EXPECT_EQ(job(id).category, Category::VIDEO);
    const QString done = QDir(job(id).output_path).filePath("manifest.mp4");
    EXPECT_EQ(QDir(job(id).output_path).absolutePath(), QDir(dl + "/Video").absolutePath());
    EXPECT_NEAR(media_duration(done), 3.0, 0.4);
    EXPECT_EQ(Job::from_row(row(id)).filename.value_or(""), "manifest.mp4");
    // Nothing of the download is left in the folder it was fetched into.
    EXPECT_EQ(QDir(dl).entryList(QDir::Files), QStringList{});
    EXPECT_EQ(QDir(dl + "/Video").entryList(QDir::Files), QStringList{"manifest.mp4"});
}

// A merge cut off after the merged file was in place left its streams beside it: the next run
// finds the merged file, ends done and takes the streams away, and nothing else.
TEST_F(ManagerTest, StreamsLeftByAMergeGoWhenTheNextRunEndsDone) {
    if (!serve_media()) GTEST_SKIP() << "yt-dlp or ffmpeg is missing";
    use_real_engines(true);
    const QString dl = downloads();
    QDir().mkpath(dl);
    ASSERT_TRUE(QFile::copy(dir_.filePath("site/direct.mp4"), dl + "/manifest.mp4"));
    const QStringList streams{"manifest.f0.mp4", "manifest.f1.m4a", "manifest.fdash-2.mp4"};
    const QStringList neighbours{"manifest.final.mp4", "manifest (1).f0.mp4", "other.f0.mp4"};
    for (const QString& n : streams + neighbours) {
        QFile f(dl + "/" + n);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("stream");
    }
    Job j;
    j.url = media_->url("dash/manifest.mpd");
    j.jtype = JobType::HLS;
    j.status = Status::PAUSED;
    j.output_path = dl;
    j.filename = QStringLiteral("manifest.mp4");
    const qint64 id = db_->insert(j);
    make_manager();
    m().resume(id);
    ASSERT_TRUE(spin_until([&] { return status(id) == "completed"; }, 40000))
        << status(id).toStdString() << " " << job(id).error_message.value_or("").toStdString();
    EXPECT_EQ(media_->gets("/dash/chunk-stream0-00001.m4s"), 0);  // the merged file was taken as it is
    EXPECT_TRUE(QFileInfo(QDir(job(id).output_path).filePath("manifest.mp4")).isFile());
    QStringList left = QDir(dl).entryList(QDir::Files);
    left.removeAll("manifest.mp4");  // where the category folder is not used
    left.sort();
    QStringList expected = neighbours;
    expected.sort();
    EXPECT_EQ(left, expected);
}

TEST_F(ManagerTest, RemovingAPausedMediaJobDeletesWhatYtDlpLeftAndNoNeighboursFiles) {
    if (!serve_media()) GTEST_SKIP() << "yt-dlp or ffmpeg is missing";
    use_real_engines(true);
    settings_->set<Key::speed_limit>("100K");
    make_manager();
    const QString dl = downloads();
    const QStringList neighbours{"index (1).mp4.part", "index.docx.part", "index.docx.part.meta", "index.mkv"};
    for (const QString& n : neighbours) {
        QFile f(dl + "/" + n);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const qint64 id = m().add({.url = media_->url("hls/index.m3u8"), .out_dir = dl, .filename = QString("index.mp4")});
    ASSERT_TRUE(spin_until([&] { return media_->gets("/hls/seg02.ts") > 0; }, 30000))
        << status(id).toStdString() << " " << job(id).error_message.value_or("").toStdString();
    m().pause(id);
    ASSERT_TRUE(spin_until([&] { return status(id) == "paused" && !m().has_engine(id); }, 15000));
    QStringList left = QDir(dl).entryList(QDir::Files);
    for (const QString& n : neighbours) left.removeAll(n);
    // yt-dlp's own partial file, state file and the fragment it was cut off in.
    ASSERT_GE(left.size(), 2) << left.join(' ').toStdString();
    m().remove(id, false);
    QStringList after = QDir(dl).entryList(QDir::Files);
    after.sort();
    QStringList expected = neighbours;
    expected.sort();
    EXPECT_EQ(after, expected) << "left by yt-dlp: " << left.join(' ').toStdString();
}

TEST_F(ManagerTest, CategoryOfAFinishedMediaFileIsStoredAndSurvivesARestart) {
    if (!serve_media()) GTEST_SKIP() << "yt-dlp or ffmpeg is missing";
    use_real_engines(true);
    make_manager();
    // A video link whose job asks for the sound only: it ends as an mp3, which is Music.
    const qint64 id =
        m().add({.url = media_->url("direct.mp4"), .type = JobType::YOUTUBE, .out_dir = downloads(), .options = {.quality = QStringLiteral("audio")}});
    ASSERT_EQ(job(id).category, Category::VIDEO);
    ASSERT_TRUE(spin_until([&] { return status(id) == "completed"; }, 40000))
        << status(id).toStdString() << " " << job(id).error_message.value_or("").toStdString();
    EXPECT_EQ(job(id).filename.value_or(""), "direct.mp3");
    EXPECT_EQ(job(id).category, Category::AUDIO);
    EXPECT_EQ(row(id).value("category").toString(), Category::AUDIO);
    manager_.reset();
    make_manager();
    EXPECT_EQ(job(id).category, Category::AUDIO);
    EXPECT_EQ(job(id).status, Status::COMPLETED);
}

TEST_F(ManagerTest, SameFileAddedAgainNeverSharesAPartialFile) {
    use_real_engines(true);
    const qint64 size = 3 * 1024 * 1024;
    test::TestHttpServer& srv = server(size, 31);
    srv.faults().rate_bps = 1024 * 1024;
    make_manager();
    // A stopped job holds same.bin, its partial file and journal on disk.
    const qint64 first = m().add({.url = srv.url("/same.bin")});
    ASSERT_TRUE(spin_until([&] { return job(first).downloaded_bytes > 0; }, 20000));
    m().cancel(first);
    ASSERT_EQ(job(first).filename, std::optional<QString>("same.bin"));
    // The same link twice more, both running at once.
    srv.faults().rate_bps = 4 * 1024 * 1024;
    const qint64 second = m().add({.url = srv.url("/same.bin")});
    const qint64 third = m().add({.url = srv.url("/same.bin")});
    ASSERT_TRUE(spin_until([&] { return status(second) == "completed" && status(third) == "completed"; }, 30000))
        << status(second).toStdString() << " " << status(third).toStdString();
    m().resume(first);
    ASSERT_TRUE(spin_until([&] { return status(first) == "completed"; }, 30000)) << status(first).toStdString();

    const QString ref = dir_.filePath("reference.bin");
    ASSERT_TRUE(test::write_pattern_file(ref, size, 31));
    const QString want = test::sha256_file(ref);
    QSet<QString> names;
    for (qint64 id : {first, second, third}) {
        const Job& j = job(id);
        ASSERT_TRUE(j.filename.has_value());
        names.insert(*j.filename);
        EXPECT_EQ(test::sha256_file(QDir(j.output_path).filePath(*j.filename)), want) << j.filename->toStdString();
    }
    EXPECT_EQ(job(first).filename, std::optional<QString>("same.bin"));
    EXPECT_EQ(names, (QSet<QString>{"same.bin", "same (1).bin", "same (2).bin"}));
    EXPECT_EQ(QDir(downloads()).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

}  // namespace

// ---- download children started ahead ------------------------------------------------------------

TEST_F(ManagerTest, WaitingJobsRunOnChildrenStartedAheadAndNoneIsLeftOver) {
#ifdef _WIN32
    GTEST_SKIP() << "reads /proc";
#else
    use_real_engines(true);
    settings_->set<Key::max_concurrent>(2);
    settings_->set<Key::categorize_into_folders>(false);
    const qint64 size = 300 * 1024;
    test::TestHttpServer& srv = server(size, 21);
    srv.faults().rate_bps = 1024 * 1024;  // each job lasts long enough for the ones behind it to wait
    make_manager();
    QList<qint64> ids;
    for (int i = 0; i < 9; ++i) ids << m().add({.url = srv.url(QStringLiteral("/many-%1.bin").arg(i))});
    // Two run; of the seven waiting, six have children started for them (twice the slots and
    // two more), and never more children than that are alive.
    ASSERT_TRUE(spin_until([&] { return m().children_ahead() == 6; }, 5000)) << m().children_ahead();
    EXPECT_LE(download_children().size(), 2 + 6);
    ASSERT_TRUE(spin_until(
        [&] {
            for (qint64 id : ids)
                if (status(id) != "completed") return false;
            return true;
        },
        30000));
    const QString ref = dir_.filePath("reference.bin");
    ASSERT_TRUE(test::write_pattern_file(ref, size, 21));
    for (qint64 id : ids)
        EXPECT_EQ(test::sha256_file(QDir(job(id).output_path).filePath(*job(id).filename)), test::sha256_file(ref))
            << id;
    // With nothing waiting no child idles, and every child has ended.
    EXPECT_EQ(m().children_ahead(), 0);
    EXPECT_TRUE(spin_until([&] { return download_children().isEmpty(); }, 3000)) << download_children().size();
#endif
}

TEST_F(ManagerTest, AChildStartedAheadThatDiedIsReplacedAndShutdownEndsTheRest) {
#ifdef _WIN32
    GTEST_SKIP() << "uses POSIX signals";
#else
    use_real_engines(true);
    settings_->set<Key::max_concurrent>(1);
    const qint64 size = 400 * 1024;
    test::TestHttpServer& srv = server(size, 22);
    srv.faults().rate_bps = 256 * 1024;
    make_manager();
    const qint64 first = m().add({.url = srv.url("/first.bin")});
    const qint64 second = m().add({.url = srv.url("/second.bin")});
    ASSERT_TRUE(spin_until([&] { return status(first) == "downloading" && m().children_ahead() == 1; }, 3000))
        << status(first).toStdString() << " " << m().children_ahead() << " " << status(second).toStdString();
    // Kill every child that has no job yet: the waiting one (the running one reports bytes, so
    // it has its engine threads by now).
    ASSERT_TRUE(spin_until([&] { return job(first).downloaded_bytes > 0 && download_children().size() == 2; }, 3000));
    int killed = 0;
    for (qint64 pid : download_children()) {
        // A child ahead is single-threaded until its job arrives.
        if (QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() == 1)
            killed += ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
    }
    ASSERT_EQ(killed, 1);
    ASSERT_TRUE(spin_until([&] { return status(second) == "completed"; }, 30000)) << status(second).toStdString();
    EXPECT_EQ(status(first), "completed");
    // A third job waiting behind a long one keeps a child ahead; shutdown ends it too.
    srv.faults().rate_bps = 64 * 1024;
    m().add({.url = srv.url("/slow.bin")});
    m().add({.url = srv.url("/behind.bin")});
    ASSERT_TRUE(spin_until([&] { return m().children_ahead() == 1; }, 3000));
    m().shutdown();
    EXPECT_EQ(m().children_ahead(), 0);
    EXPECT_TRUE(spin_until([&] { return download_children().isEmpty(); }, 5000)) << download_children().size();
#endif
}

TEST_F(ManagerTest, ManyQuickJobsAreAllStoredCompletedAndAKilledChildFailsOnlyItsOwn) {
#ifdef _WIN32
    GTEST_SKIP() << "reads /proc";
#else
    use_real_engines(true);
    settings_->set<Key::max_concurrent>(3);
    settings_->set<Key::categorize_into_folders>(false);
    const qint64 small = 64 * 1024;
    test::TestHttpServer& quick = server(small, 31);
    test::TestHttpServer& slow = server(2 * 1024 * 1024, 32);
    slow.faults().rate_bps = 128 * 1024;  // 16 s: it is still running when it is killed, however busy the machine
    make_manager();
    const qint64 victim = m().add({.url = slow.url("/victim.bin")});
    QList<qint64> ids;
    for (int i = 0; i < 24; ++i) ids << m().add({.url = quick.url(QStringLiteral("/q-%1.bin").arg(i))});
    // The victim's child is the one holding its partial file open.
    auto holder_of = [](const QString& name) -> qint64 {
        for (qint64 pid : download_children()) {
            const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
            for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
                if (QFileInfo(fds.filePath(fd)).symLinkTarget().endsWith(name)) return pid;
        }
        return -1;
    };
    qint64 child = -1;
    ASSERT_TRUE(spin_until(
        [&] { return job(victim).downloaded_bytes > 0 && (child = holder_of("/victim.bin.part")) > 0; }, 15000));
    ASSERT_EQ(::kill(static_cast<pid_t>(child), SIGKILL), 0);
    ASSERT_TRUE(spin_until(
        [&] {
            for (qint64 id : ids)
                if (status(id) != "completed") return false;
            return status(victim) == "failed";
        },
        90000))
        << status(victim).toStdString();
    EXPECT_EQ(job(victim).error_message,
              std::optional<QString>("the download process stopped unexpectedly (exit -9). Try again — the file "
                                     "resumes where it left off."));

    // What a later start reads: every quick job completed at its full size under its own name.
    Database again(dir_.filePath("downloads.db"));
    QMap<qint64, QVariantMap> rows;
    for (const QVariantMap& r : again.get_all()) rows.insert(r.value("id").toLongLong(), r);
    QSet<QString> names;
    for (int i = 0; i < ids.size(); ++i) {
        const QVariantMap r = rows.value(ids[i]);
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(r.value("status").toString(), "completed");
        EXPECT_EQ(r.value("filename").toString(), QStringLiteral("q-%1.bin").arg(i));
        EXPECT_EQ(r.value("total_bytes").toLongLong(), small);
        EXPECT_EQ(r.value("downloaded_bytes").toLongLong(), small);
        EXPECT_DOUBLE_EQ(r.value("progress").toDouble(), 100.0);
        EXPECT_TRUE(test::file_matches_pattern(QDir(downloads()).filePath(r.value("filename").toString()), small, 31));
        names << r.value("filename").toString();
    }
    EXPECT_EQ(rows.value(victim).value("status").toString(), "failed");
    // The folder holds the finished files and what the killed run left for its resume (its
    // partial file, journal and the claim a later run takes over), nothing else.
    names << "victim.bin.part"
          << "victim.bin.part.meta"
          << "victim.bin.part.lock";
    const QStringList present = QDir(downloads()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(QSet<QString>(present.begin(), present.end()), names);
    EXPECT_EQ(m().children_ahead(), 0);
    EXPECT_TRUE(spin_until([&] { return download_children().isEmpty(); }, 20000)) << download_children().size();
#endif
}

// Only as the stand-in for a manager that crashes, started by the test below: a manager with one
// job running and children started ahead for the jobs behind it, whose process then dies at once.
TEST_F(ManagerTest, CrashingManagerStandIn) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signals";
#else
    const QByteArray out = qgetenv("TOLV_TEST_CRASH_OUT");
    if (out.isEmpty()) GTEST_SKIP() << "runs only inside AKilledManagerLeavesNoDownloadChildBehind";
    use_real_engines(true);
    settings_->set<Key::max_concurrent>(1);
    make_manager();
    const QString url = QString::fromUtf8(qgetenv("TOLV_TEST_CRASH_URL"));
    const qint64 first = m().add({.url = url + "0"});
    for (int i = 1; i < 4; ++i) m().add({.url = url + QString::number(i)});
    ASSERT_TRUE(spin_until([&] { return job(first).downloaded_bytes > 0 && download_children().size() == 4; }));
    QFile f(QString::fromUtf8(out));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    for (qint64 pid : download_children()) f.write("child " + QByteArray::number(pid) + "\n");
    for (qint64 pid : fork_servers()) f.write("server " + QByteArray::number(pid) + "\n");
    f.close();
    ::kill(::getpid(), SIGKILL);
#endif
}

// A manager killed at once after it handled a finished download, in the same pass of its event
// loop (a stand-in of the test below): it adds a job before that pass and one in it.
TEST_F(ManagerTest, ManagerKilledAfterADoneStandIn) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signals";
#else
    const QByteArray file = qgetenv("TOLV_TEST_KILLED_DB");
    if (file.isEmpty()) GTEST_SKIP() << "runs only inside AKillRightAfterADoneKeepsTheFinishedJob";
    test::TestHttpServer& srv = server(64 * 1024, 7);
    use_real_engines(false);
    db_ = std::make_unique<Database>(QString::fromLocal8Bit(file));
    make_manager();
    m().add({.url = srv.url("/earlier.bin"), .scheduled_at = QStringLiteral("2099-01-01T00:00:00Z")});
    QCoreApplication::processEvents();  // the pass it was added in ends
    const qint64 done = m().add({.url = srv.url("/done.bin")});
    QObject::connect(&m(), &DownloadManager::job_updated, &m(), [&](qint64 id) {
        if (id != done || status(done) != "completed") return;
        m().add({.url = srv.url("/later.bin"), .autostart = false});
        ::kill(::getpid(), SIGKILL);
    });
    spin_until([] { return false; }, 20000);
#endif
}

// What a kill costs: the writes of the event loop's pass it lands in, never a finished job. A
// later start reads the finished job as completed under its name, and the job added in an
// earlier pass; the job added in the pass of the kill is gone, as if it had never been added.
TEST_F(ManagerTest, AKillRightAfterADoneKeepsTheFinishedJob) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signals";
#else
    const QString file = dir_.filePath("killed.db");
    QDir().mkpath(dir_.filePath("tmp"));
    QProcess stand_in;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(test::STAND_IN_VAR);
    env.insert("TOLV_TEST_KILLED_DB", file);
    env.insert("TMPDIR", dir_.filePath("tmp"));
    stand_in.setProcessEnvironment(env);
    stand_in.setStandardOutputFile(QProcess::nullDevice());
    stand_in.setStandardErrorFile(QProcess::nullDevice());
    stand_in.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=ManagerTest.ManagerKilledAfterADoneStandIn"});
    ASSERT_TRUE(stand_in.waitForFinished(30000));
    ASSERT_EQ(stand_in.exitStatus(), QProcess::CrashExit);
    QMap<QString, QVariantMap> rows;
    for (const QVariantMap& r : Database(file).get_all())
        rows.insert(QUrl(r.value("url").toString()).path(), r);
    EXPECT_EQ(rows.keys(), QStringList({"/done.bin", "/earlier.bin"}));
    EXPECT_EQ(rows.value("/done.bin").value("status").toString(), "completed");
    EXPECT_EQ(rows.value("/done.bin").value("filename").toString(), "done.bin");
    EXPECT_EQ(rows.value("/done.bin").value("downloaded_bytes").toLongLong(), 64 * 1024);
    EXPECT_EQ(rows.value("/earlier.bin").value("status").toString(), "scheduled");
#endif
}

TEST_F(ManagerTest, AKilledManagerLeavesNoDownloadChildBehind) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signals";
#else
    test::TestHttpServer& srv = server(8 * 1024 * 1024, 33);
    srv.faults().rate_bps = 128 * 1024;  // the first job runs for a minute unless its child ends
    const QString pids = dir_.filePath("pids");
    QDir().mkpath(dir_.filePath("tmp"));
    QProcess stand_in;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(test::STAND_IN_VAR);  // a manager of its own, with real children
    env.insert("TOLV_TEST_CRASH_OUT", pids);
    env.insert("TOLV_TEST_CRASH_URL", srv.url("/crash-"));
    env.insert("TMPDIR", dir_.filePath("tmp"));  // its own scratch folder goes with ours
    stand_in.setProcessEnvironment(env);
    stand_in.setStandardOutputFile(QProcess::nullDevice());
    stand_in.setStandardErrorFile(QProcess::nullDevice());
    stand_in.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=ManagerTest.CrashingManagerStandIn"});
    ASSERT_TRUE(stand_in.waitForFinished(30000));
    EXPECT_EQ(stand_in.exitStatus(), QProcess::CrashExit);
    QFile f(pids);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QList<qint64> children, servers;
    for (const QByteArray& l : f.readAll().split('\n')) {
        const QList<QByteArray> w = l.split(' ');
        if (w.value(0) == "child") children << w.value(1).toLongLong();
        if (w.value(0) == "server") servers << w.value(1).toLongLong();
    }
    ASSERT_EQ(children.size(), 4);  // the running one and three waiting for a job
    ASSERT_EQ(servers.size(), 1);   // they were forked from it
    // Each sees its input end: the waiting ones exit, the running one stops (journal saved); the
    // fork server sees its socket end and exits.
    children += servers;
    auto ended = [](qint64 pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        return !stat.open(QIODevice::ReadOnly) || stat.readAll().split(')').value(1).trimmed().startsWith('Z');
    };
    EXPECT_TRUE(spin_until([&] { return std::all_of(children.begin(), children.end(), ended); }, 10000));
#endif
}
