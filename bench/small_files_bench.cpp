// Downloads through the real download manager: every link of a list is added to a manager
// with `max_concurrent` 3 (each job in its own download child of the real program, as in the
// GUI), and the clock runs from the first add to the last completed row. As in the GUI, the
// manager has been up a moment by then (its fork server for download children is running).
//
//   small_files_bench <tolvane executable> <file with one link per line> [max_concurrent=3]
//                     [connections=8] [download folder]
//
// Without a download folder the files go to a scratch folder that is removed (with them) before
// the bench exits; with one they stay there, for the caller to remove.
//
// Prints the wall time, the per-job share of it and, with TOLV_BENCH_TRACE=1, when each job
// was launched and completed. bench/small_files.py serves the files with nginx and runs this
// next to aria2c.

#include <algorithm>
#include <cstdio>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include "core/config.h"
#include "core/database.h"
#include "core/job.h"
#include "engines/isolation/child_process.h"
#include "engines/isolation/children.h"
#include "manager/manager.h"

using namespace tolv;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: small_files_bench <tolvane> <links file> [max_concurrent]\n");
        return 2;
    }
    set_worker_executable_for_tests(QString::fromLocal8Bit(argv[1]), /*forks=*/true);
    QFile list(QString::fromLocal8Bit(argv[2]));
    if (!list.open(QIODevice::ReadOnly)) return 2;
    QStringList links;
    for (const QByteArray& l : list.readAll().split('\n'))
        if (!l.trimmed().isEmpty()) links << QString::fromUtf8(l.trimmed());
    const int concurrent = argc > 3 ? std::atoi(argv[3]) : 3;
    const int connections = argc > 4 ? std::atoi(argv[4]) : 8;
    const QString downloads = argc > 5 ? QString::fromLocal8Bit(argv[5]) : QString();

    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.json")));
    settings.update(SettingsChanges()
                        .set<Key::max_concurrent>(concurrent)
                        .set<Key::download_dir>(downloads.isEmpty() ? dir.filePath(QStringLiteral("dl")) : downloads)
                        .set<Key::auto_resume_on_start>(false)
                        .set<Key::categorize_into_folders>(false)
                        .set<Key::connections>(connections)
                        .set<Key::isolate_downloads>(true));
    Database db(dir.filePath(QStringLiteral("downloads.db")));
    DownloadManager manager(db, settings, dir.filePath(QStringLiteral(".running")));
    const bool forked = download_children_forked();  // waits for the server the manager started

    const bool trace = qEnvironmentVariableIntValue("TOLV_BENCH_TRACE") == 1;
    QElapsedTimer clock;
    int finished = 0, failed = 0;
    qint64 bytes = 0;  // what the completed files hold, read back from the folder
    QObject::connect(&manager, &DownloadManager::job_updated, &app, [&](qint64 id) {
        const Job* j = manager.job(id);
        if (!j) return;
        if (trace)
            std::printf("%8.1f ms job %lld %s\n", clock.nsecsElapsed() / 1e6, static_cast<long long>(id),
                        to_text(j->status).toUtf8().constData());
        if (j->status == Status::COMPLETED || j->status == Status::FAILED) {
            ++finished;
            if (j->status == Status::COMPLETED && j->filename)
                bytes += QFileInfo(QDir(j->output_path).filePath(*j->filename)).size();
            if (j->status == Status::FAILED) {
                ++failed;
                std::fprintf(stderr, "job %lld failed: %s\n", static_cast<long long>(id),
                             j->error_message.value_or(QString()).toUtf8().constData());
            }
            if (finished == links.size()) app.quit();
        }
    });
    QTimer::singleShot(0, &app, [&] {
        clock.start();
        for (const QString& l : links) manager.add({.url = l, .type = JobType::HTTP});
    });
    QTimer::singleShot(600000, &app, [&] { app.exit(1); });
    const int rc = app.exec();
    const double wall = clock.nsecsElapsed() / 1e9;
    manager.shutdown();
    // CPU (user + system) of this process, the manager, and of the children it has reaped: the
    // fork server once it has ended, with every download child it reaped.
    double self_cpu = -1, children_cpu = -1;
#ifndef _WIN32
    stop_download_fork_server();
    auto seconds = [](const rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    rusage self{}, children{};
    if (::getrusage(RUSAGE_SELF, &self) == 0) self_cpu = seconds(self);
    if (::getrusage(RUSAGE_CHILDREN, &children) == 0) children_cpu = seconds(children);
#endif
    std::printf(
        "{\"jobs\": %lld, \"failed\": %d, \"wall_s\": %.3f, \"ms_per_job\": %.2f, \"forked\": %s, "
        "\"bytes\": %lld, \"manager_cpu_s\": %.3f, \"children_cpu_s\": %.3f}\n",
        static_cast<long long>(links.size()), failed, wall, wall * 1000.0 / std::max<qsizetype>(1, links.size()),
        forked ? "true" : "false", static_cast<long long>(bytes), self_cpu, children_cpu);
    return rc == 0 && failed == 0 ? 0 : 1;
}
