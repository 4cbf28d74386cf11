#include <csignal>
#include <memory>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/job.h"

// The real program started twice on one data folder: the second start hands over to the
// first and ends, so one manager runs on one database.
namespace {

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        QDir().mkpath(folder());
        QFile s(folder() + QStringLiteral("/settings.json"));
        ASSERT_TRUE(s.open(QIODevice::WriteOnly));
        // Not yet migrated, so the instance that owns the folder has something to save.
        s.write(R"({"auto_resume_on_start": false, "integration_enabled": false, "auto_check_updates": false,
                    "auto_update_ytdlp": false, "clipboard_monitor": false, "max_concurrent": 5})");
        s.close();
        tolv::Database db(folder() + QStringLiteral("/downloads.db"));
        tolv::Job j;
        j.url = QStringLiteral("https://files.example.com/a.zip");
        j.filename = QStringLiteral("a.zip");
        j.status = tolv::Status::PAUSED;
        j.output_path = root_.path();
        db.insert(j);
    }
    void TearDown() override {
        for (auto& p : procs_) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    QString folder() const { return root_.path() + QStringLiteral("/Tolvane"); }
    QString lock_file() const { return folder() + QStringLiteral("/.instance.lock"); }

    // The program with the test's data folder, or with the one under `data_parent`.
    QProcess& start(const QStringList& args = {}, const QString& data_parent = QString()) {
        procs_.push_back(std::make_unique<QProcess>());
        QProcess& p = *procs_.back();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        data_folder_env(env, data_parent.isEmpty() ? root_.path() : data_parent);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(TOLV_PROGRAM), args);
        EXPECT_TRUE(p.waitForStarted(10000));
        return p;
    }

    // The pid the instance lock names, or 0.
    qint64 lock_holder() const {
        QFile f(lock_file());
        if (!f.open(QIODevice::ReadOnly)) return 0;
        return f.readLine().trimmed().toLongLong();
    }

    // Waits until `p` holds the data folder and its window is up (the request handler is set
    // right after the window is made; the running marker comes just before).
    bool wait_until_owner(QProcess& p) {
        const QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            if (lock_holder() == p.processId() && QFile::exists(folder() + QStringLiteral("/.running"))) return true;
            if (p.state() == QProcess::NotRunning) return false;
            QThread::msleep(20);
        }
        return false;
    }

    QByteArray log_text() const {
        QFile f(folder() + QStringLiteral("/logs/downloader.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Waits until the log holds `needle` `times` times.
    bool wait_for_log(const QByteArray& needle, int times = 1, int ms = 10000) {
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            if (log_text().count(needle) >= times) return true;
            QThread::msleep(20);
        }
        return false;
    }

    // The data folder's parent for a started program: XDG_DATA_HOME, or LOCALAPPDATA on Windows.
    // No FFmpeg fetch at start either: the programs stay off the network.
    static void data_folder_env(QProcessEnvironment& env, const QString& parent) {
        env.insert(QStringLiteral("XDG_DATA_HOME"), parent);
        env.insert(QStringLiteral("LOCALAPPDATA"), QDir::toNativeSeparators(parent));
        env.insert(QStringLiteral("TOLV_NO_FFMPEG_FETCH"), QStringLiteral("1"));
    }

    // The clean end from outside: a termination signal, or on Windows (which has none) the
    // installer's `--quit` start, given the data folder's parent `p` runs with.
    void end_cleanly(QProcess& p, [[maybe_unused]] const QString& data_parent = QString()) {
#ifdef _WIN32
        QProcess& quit = start({QStringLiteral("--quit")}, data_parent);
        EXPECT_TRUE(quit.waitForFinished(40000));
        EXPECT_EQ(quit.exitCode(), 0);
#else
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
#endif
        EXPECT_TRUE(p.waitForFinished(15000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
    }

    QTemporaryDir root_;
    std::vector<std::unique_ptr<QProcess>> procs_;
};

const QByteArray BROUGHT_FORWARD = "another start asked for the window; bringing it to the front";

}  // namespace

TEST_F(SingleInstanceTest, SecondStartHandsOverToTheRunningOneAndEnds) {
    QProcess& first = start({QStringLiteral("--minimized")});
    ASSERT_TRUE(wait_until_owner(first)) << first.readAllStandardError().toStdString();
    // The owner is the one writer of the settings file: it saved the migrated file.
    QFile s(folder() + QStringLiteral("/settings.json"));
    ASSERT_TRUE(s.open(QIODevice::ReadOnly));
    const auto stored = nlohmann::json::parse(s.readAll().toStdString(), nullptr, false);
    EXPECT_EQ(stored.value("_qorm_layout_migrated", false), true);
    EXPECT_EQ(stored.value("max_concurrent", 0), 5);

    // A staged yt-dlp update is the owner's to promote at its next start: a second start that
    // hands over must leave it, and the copy the owner runs, alone.
    const QString staged = folder() + QStringLiteral("/ytdlp.new/yt_dlp");
    QDir().mkpath(staged);
    for (const char* name : {"__init__.py", "__main__.py", "version.py"}) {
        QFile f(staged + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        if (QLatin1String(name) == QLatin1String("version.py")) f.write("__version__ = '2099.01.01'\n");
    }

    QProcess& second = start();
    ASSERT_TRUE(second.waitForFinished(15000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    const QByteArray err = second.readAllStandardError();
    EXPECT_TRUE(err.contains("Tolvane is already running; handed this start over to it")) << err.toStdString();
    EXPECT_FALSE(err.contains("[tolv.manager]")) << err.toStdString();  // no second manager
    // The running one took the request and brought its window forward.
    EXPECT_TRUE(wait_for_log(BROUGHT_FORWARD)) << log_text().toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(lock_holder(), first.processId());
    EXPECT_TRUE(QFile::exists(staged + QStringLiteral("/version.py")));
    EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("/ytdlp")));
    // TOLV_NO_FFMPEG_FETCH kept the FFmpeg fetch from running (on Windows it would go online).
    EXPECT_TRUE(log_text().contains("FFmpeg fetch at start is turned off")) << log_text().toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder() + QStringLiteral("/_ffmpeg")));

    // The start-with-the-system entry finding it running leaves the window as it is.
    QProcess& third = start({QStringLiteral("--minimized")});
    ASSERT_TRUE(third.waitForFinished(15000));
    EXPECT_EQ(third.exitCode(), 0);
    QThread::msleep(300);
    EXPECT_EQ(log_text().count(BROUGHT_FORWARD), 1);

    end_cleanly(first);
    EXPECT_FALSE(QFile::exists(lock_file()));
}

TEST_F(SingleInstanceTest, ALockLeftByAKilledInstanceDoesNotBlockTheNextStart) {
    QProcess& crashed = start();
    ASSERT_TRUE(wait_until_owner(crashed));
    crashed.kill();
    ASSERT_TRUE(crashed.waitForFinished(5000));
    ASSERT_TRUE(QFile::exists(lock_file()));  // left behind, naming a process that is gone

    QProcess& next = start();
    ASSERT_TRUE(wait_until_owner(next)) << next.readAllStandardError().toStdString();
    QThread::msleep(200);
    EXPECT_EQ(next.state(), QProcess::Running);

    // And it is a proper owner: a later start hands over to it.
    QProcess& later = start();
    ASSERT_TRUE(later.waitForFinished(15000));
    EXPECT_EQ(later.exitCode(), 0);
    EXPECT_TRUE(wait_for_log(BROUGHT_FORWARD));
    end_cleanly(next);
}

TEST_F(SingleInstanceTest, SeparateDataFoldersRunSideBySide) {
    QProcess& first = start();
    ASSERT_TRUE(wait_until_owner(first));
    QTemporaryDir other;
    QDir().mkpath(other.filePath(QStringLiteral("Tolvane")));
    QFile::copy(folder() + QStringLiteral("/settings.json"), other.filePath(QStringLiteral("Tolvane/settings.json")));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    data_folder_env(env, other.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TOLV_PROGRAM), {});
    ASSERT_TRUE(p.waitForStarted(10000));
    const QDeadlineTimer deadline(20000);
    while (!QFile::exists(other.filePath(QStringLiteral("Tolvane/.running"))) && !deadline.hasExpired() &&
           p.state() == QProcess::Running)
        QThread::msleep(20);
    EXPECT_EQ(p.state(), QProcess::Running);
    EXPECT_TRUE(QFile::exists(other.filePath(QStringLiteral("Tolvane/.running"))));
    end_cleanly(p, other.path());
    end_cleanly(first);
}

// A folder where the lock file belongs can never be locked: the start says so at once, in
// words a user can act on, instead of waiting for an instance that is not there.
TEST_F(SingleInstanceTest, AFolderWhereTheLockBelongsIsReportedAsSuch) {
    ASSERT_TRUE(QDir().mkpath(lock_file()));
    QProcess& p = start();
    QByteArray err;
    const QDeadlineTimer deadline(6000);
    while (!err.contains("cannot start:") && !deadline.hasExpired() && p.state() == QProcess::Running) {
        p.waitForReadyRead(100);
        err += p.readAllStandardError();
    }
    EXPECT_TRUE(err.contains("cannot start: Tolvane keeps a small lock file at")) << err.toStdString();
    EXPECT_TRUE(err.contains("but a folder stands there under that name")) << err.toStdString();
    EXPECT_FALSE(err.contains("did not answer")) << err.toStdString();
    EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("/.running")));  // no manager came up
    EXPECT_TRUE(QFileInfo(lock_file()).isDir());                          // the user's folder is left alone
}

TEST_F(SingleInstanceTest, AQuitStartEndsTheRunningOneCleanlyAndWaitsForIt) {
    // Nothing running: the quit start ends at once and leaves the folder as it was.
    QProcess& idle = start({QStringLiteral("--quit")});
    ASSERT_TRUE(idle.waitForFinished(15000));
    EXPECT_EQ(idle.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("/.running")));
    EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("/logs")));

    QProcess& owner = start();
    ASSERT_TRUE(wait_until_owner(owner)) << owner.readAllStandardError().toStdString();
    QProcess& quit = start({QStringLiteral("--quit")});
    ASSERT_TRUE(quit.waitForFinished(40000));
    EXPECT_EQ(quit.exitCode(), 0);
    // By the time the quit start returns, the owner has taken the clean end and let the data
    // folder go; the process itself is gone a moment later.
    EXPECT_TRUE(owner.waitForFinished(3000));
    EXPECT_EQ(owner.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(owner.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("/.running")));
    EXPECT_TRUE(log_text().contains("asked to quit by another start")) << log_text().toStdString();
}
