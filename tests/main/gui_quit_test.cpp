#include <csignal>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include "core/config.h"
#include "core/database.h"
#include "core/job.h"

// The windowed program ended from outside: termination signals take the clean end of Quit
// (downloads parked, running marker removed), so the next start does not see a crash.
namespace {

struct GuiRun {
    bool started = false;
    qint64 start_ms = -1;  // from the process start to the running marker
    int exit_code = -1;
    bool marker_left = true;
    QString status_after;
    QByteArray err;
};

// A yt-dlp copy in `folder` that is complete but never answers: its interpreter sleeps.
void put_hanging_ytdlp(const QString& folder) {
    const QString pkg = folder + QStringLiteral("/ytdlp/yt_dlp");
    QDir().mkpath(pkg);
    const std::pair<const char*, const char*> files[] = {
        {"__init__.py", "import time\ntime.sleep(120)\n"},
        {"__main__.py", "import yt_dlp\n"},
        {"version.py", "__version__ = '2099.01.01'\n"},
    };
    for (const auto& [name, text] : files) {
        QFile f(pkg + QLatin1Char('/') + QLatin1String(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
}

GuiRun run_and_signal(int sig, bool hanging_ytdlp = false) {
    // Each run gets its own data folder under the test's private home.
    static int n = 0;
    const QString data =
        QDir::temp().filePath(QStringLiteral("tolv-gui-%1-%2").arg(QCoreApplication::applicationPid()).arg(++n));
    QDir(data).removeRecursively();
    const QString folder = data + QStringLiteral("/Tolvane");
    QDir().mkpath(folder);
    {
        QFile s(folder + QStringLiteral("/settings.json"));
        EXPECT_TRUE(s.open(QIODevice::WriteOnly));
        s.write(R"({"auto_resume_on_start": false, "integration_enabled": false, "auto_check_updates": false,
                    "auto_update_ytdlp": false, "clipboard_monitor": false})");
    }
    qint64 id = 0;
    {
        tolv::Database db(folder + QStringLiteral("/downloads.db"));
        tolv::Job j;
        j.url = QStringLiteral("https://files.example.com/a.zip");
        j.filename = QStringLiteral("a.zip");
        j.status = tolv::Status::PAUSED;
        j.output_path = data;
        id = db.insert(j);
    }
    const QString marker = folder + QStringLiteral("/.running");
    if (hanging_ytdlp) put_hanging_ytdlp(folder);

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), data);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TOLV_BINARY_DIR "/tolvane"), {});
    GuiRun r;
    if (!p.waitForStarted(10000)) return r;
    // The marker appears once the manager has loaded the jobs.
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(marker) && t.elapsed() < 15000) QThread::msleep(20);
    r.started = QFile::exists(marker);
    if (r.started) r.start_ms = t.elapsed();
    ::kill(static_cast<pid_t>(p.processId()), sig);
    if (!p.waitForFinished(15000)) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.err = p.readAllStandardError();
    r.marker_left = QFile::exists(marker);
    {
        tolv::Database db(folder + QStringLiteral("/downloads.db"));
        for (const QVariantMap& row : db.get_all())
            if (row.value(QStringLiteral("id")).toLongLong() == id)
                r.status_after = row.value(QStringLiteral("status")).toString();
    }
    QDir(data).removeRecursively();
    return r;
}

}  // namespace

TEST(GuiQuit, TerminationSignalsEndCleanly) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        const GuiRun r = run_and_signal(sig);
        ASSERT_TRUE(r.started) << "signal " << sig << "\n" << r.err.toStdString();
        EXPECT_EQ(r.exit_code, 0) << "signal " << sig << "\n" << r.err.toStdString();
        EXPECT_FALSE(r.marker_left) << "signal " << sig;
        EXPECT_TRUE(r.err.contains("shutting down")) << r.err.toStdString();
        EXPECT_EQ(r.status_after, QStringLiteral("paused"));
    }
}

TEST(GuiQuit, AKilledProcessLeavesTheMarker) {
    // The contrast: an end without the clean path is what the next start treats as a crash.
    const GuiRun r = run_and_signal(SIGKILL);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_TRUE(r.marker_left);
}

TEST(GuiStart, AYtdlpCopyThatHangsDoesNotHoldTheWindowBack) {
    // The active copy is tried at every start; its interpreter never answering (here for two
    // minutes) neither delays the window nor the end.
    QElapsedTimer t;
    t.start();
    const GuiRun r = run_and_signal(SIGTERM, /*hanging_ytdlp=*/true);
    ASSERT_TRUE(r.started) << r.err.toStdString();
    EXPECT_LT(r.start_ms, 8000);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_LT(t.elapsed(), 20000);
    EXPECT_FALSE(r.err.contains("failed to load")) << "a trial cut short by the end is no verdict on the copy";
}
