#include <vector>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#ifndef _WIN32
#include <unistd.h>
#endif
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "engines/isolation/children.h"
#include "platform/fork_server.h"

// The real executable in its child modes, each run in an empty data folder.
namespace {

struct ChildRun {
    int exit_code = -1;
    QByteArray out, err;
    QStringList files;    // what the run left in the data folder, relative paths
    QByteArray settings;  // the settings file it left, if any
};

// `settings`, when given, is the settings file the run finds.
ChildRun run_tolvane(const QStringList& args, const QByteArray& input, const QByteArray& settings_file = {}) {
    QTemporaryDir data;
    if (!settings_file.isNull()) {
        QDir().mkpath(data.filePath(QStringLiteral("Tolvane")));
        QFile f(data.filePath(QStringLiteral("Tolvane/settings.json")));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(settings_file);
    }
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", data.path());
    env.insert("LOCALAPPDATA", QDir::toNativeSeparators(data.path()));  // the data folder's parent on Windows
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TOLV_BINARY_DIR "/tolvane"), args);
    EXPECT_TRUE(p.waitForStarted(10000));
    p.write(input);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(20000));
    ChildRun r;
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    QDirIterator it(data.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) r.files << QDir(data.path()).relativeFilePath(it.next());
    r.files.sort();
    QFile settings(QDir(data.path()).filePath(QStringLiteral("Tolvane/settings.json")));
    if (settings.open(QIODevice::ReadOnly)) r.settings = settings.readAll();
    return r;
}

}  // namespace

TEST(ProcessModes, DownloadChildWithoutAJobLineExitsOneSilently) {
    const int deep = 100000;
    const QByteArray deep_job =
        "{\"id\": 1, \"url\": \"http://127.0.0.1:9/a\", \"segments\": " + QByteArray(deep, '[') +
        QByteArray(deep, ']') + "}\n";
    for (const QStringList& args :
         {QStringList{"--tolv-download"}, QStringList{"x", "--tolv-download", "--minimized"}}) {
        for (const QByteArray& input : {QByteArray(), QByteArray("{not json\n"), deep_job}) {
            const ChildRun r = run_tolvane(args, input);
            EXPECT_EQ(r.exit_code, 1) << args.join(' ').toStdString();
            EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
            EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
            // Nothing at all: no log folder, no database, and no settings file either, since
            // only the GUI process writes that.
            EXPECT_EQ(r.files, (QStringList{"Tolvane"}));
        }
    }
}

TEST(ProcessModes, ChildrenReadTheSettingsFileAndNeverWriteIt) {
    const QByteArray files[] = {
        // A stray comma: a child must neither replace it with defaults nor move it.
        R"({"download_dir": "/srv/media", "integration_token": "0123456789abcdef0123456789abcdef",})",
        // Far too deep to parse safely.
        "{\"category_paths\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}",
        // Valid, but the migrations would change it (not migrated yet, a port out of range).
        R"({"download_dir": "/srv/media", "integration_port": 17993})",
    };
    for (const QByteArray& text : files) {
        const std::string label = text.left(50).toStdString();
        const ChildRun dl = run_tolvane({"--tolv-download"}, "{not json\n", text);
        EXPECT_EQ(dl.exit_code, 1) << label;
        EXPECT_EQ(dl.settings, text) << label;
        EXPECT_EQ(dl.files, (QStringList{"Tolvane", "Tolvane/settings.json"})) << label;
        const ChildRun probe = run_tolvane({"--tolv-worker"}, R"({"kind":"nope"})", text);
        EXPECT_EQ(probe.exit_code, 0) << label;
        EXPECT_TRUE(probe.out.contains("unknown worker job: nope")) << label;
        EXPECT_EQ(probe.settings, text) << label;
        EXPECT_EQ(probe.files, (QStringList{"Tolvane", "Tolvane/settings.json"})) << label;
    }
}

TEST(ProcessModes, ProbeChildTakesADeepRequestAsNoRequest) {
    const QByteArray deep =
        "{\"kind\": \"formats\", \"url\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}";
    const ChildRun r = run_tolvane({"--tolv-worker"}, deep);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.endsWith(QByteArray(tolv::MARKER) + R"({"ok":false,"error":"unknown worker job: "})"))
        << r.out.left(200).toStdString();
}

TEST(ProcessModes, WorkerFlagWinsOverDownloadFlag) {
    const ChildRun r = run_tolvane({"--tolv-download", "--tolv-worker"}, R"({"kind":"nope"})");
    EXPECT_EQ(r.exit_code, 0);
    const int at = r.out.lastIndexOf(tolv::MARKER);
    ASSERT_GE(at, 0) << r.out.toStdString();
    const auto reply = nlohmann::json::parse(r.out.mid(at + qstrlen(tolv::MARKER)).toStdString());
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "unknown worker job: nope");
    EXPECT_EQ(r.files, (QStringList{"Tolvane"}));
}

// The executable without the windowed program (it lives in the GUI module).
#ifdef TOLV_GUI_MODULE_BUILT
#ifdef __linux__
TEST(ProcessModes, ChildrenNeverLoadTheWindowLibraries) {
    // The child modes run without the GUI module: none of the window or socket libraries Qt's
    // windowed program needs is mapped into a child while it waits for its job.
    for (const QString& flag : {QStringLiteral("--tolv-download"), QStringLiteral("--tolv-worker")}) {
        QTemporaryDir data;
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", data.path());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(TOLV_BINARY_DIR "/tolvane"), {flag});
        ASSERT_TRUE(p.waitForStarted(10000));
        QByteArray maps;
        for (int i = 0; i < 200 && !maps.contains("libQt6Core"); ++i) {
            QThread::msleep(10);
            QFile f(QStringLiteral("/proc/%1/maps").arg(p.processId()));
            if (f.open(QIODevice::ReadOnly)) maps = f.readAll();
        }
        ASSERT_TRUE(maps.contains("libQt6Core")) << flag.toStdString();
        EXPECT_TRUE(maps.contains("libcurl")) << flag.toStdString();
        for (const char* lib : {"libQt6Widgets", "libQt6Gui", "libQt6Network", "tolvane-gui"})
            EXPECT_FALSE(maps.contains(lib)) << flag.toStdString() << " maps " << lib;
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(20000));
    }
    // Nor the fork server the download children are forked from, nor a child forked from it,
    // which is named as the download child it is.
    QTemporaryDir data;
    const QByteArray own_data = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    tolv::platform::ForkServer server;
    const bool started =
        server.start(QStringLiteral(TOLV_BINARY_DIR "/tolvane"), {QStringLiteral("--tolv-forkserver")}, 10000);
    qputenv("XDG_DATA_HOME", own_data);
    ASSERT_TRUE(started);
    const std::optional<tolv::platform::ForkedChild> child = server.fork_child();
    ASSERT_TRUE(child);
    const int child_pid = tolv::platform::read_child_pid(child->status, 10000);
    ASSERT_GT(child_pid, 0);
    for (const qint64 pid : {server.pid(), qint64(child_pid)}) {
        QFile f(QStringLiteral("/proc/%1/maps").arg(pid));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray maps = f.readAll();
        EXPECT_TRUE(maps.contains("libcurl"));
        for (const char* lib : {"libQt6Widgets", "libQt6Gui", "libQt6Network", "tolvane-gui"})
            EXPECT_FALSE(maps.contains(lib)) << pid << " maps " << lib;
    }
    // The server reports the child's number as soon as it has forked; the child renames itself
    // a moment later, on its own.
    QByteArray cmdline;
    for (QDeadlineTimer until(10000); !until.hasExpired(); QThread::msleep(5)) {
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(child_pid));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        cmdline = f.readAll();
        if (cmdline.contains("--tolv-download")) break;
    }
    EXPECT_TRUE(cmdline.contains("--tolv-download")) << cmdline.replace('\0', ' ').constData();
    ::close(child->input);  // no job line: the child exits with 1
    bool gone = false;
    EXPECT_EQ(tolv::platform::read_child_status(child->status, 10000, gone), std::optional<int>(1));
    ::close(child->output);
    ::close(child->status);
    server.stop();
    EXPECT_FALSE(server.running());
}
#endif

TEST(ProcessModes, ACopyWithoutItsWindowModuleSaysSoAndStops) {
    QTemporaryDir dir, data;
    const QString exe = dir.filePath(QStringLiteral("tolvane"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TOLV_BINARY_DIR "/tolvane"), exe));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", data.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(exe, {});
    ASSERT_TRUE(p.waitForStarted(10000));
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_TRUE(err.startsWith(QStringLiteral("Tolvane cannot start: its window module is missing or damaged.")))
        << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("Reinstall Tolvane to repair it."))) << err.toStdString();
}
#endif
