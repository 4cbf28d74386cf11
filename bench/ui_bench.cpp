// User-interface load with big lists, on the offscreen platform (or a real display):
//  1. 10,000 stored jobs: manager load time, main-window open time (built, shown, painted),
//     their sum (the start as a user waits for it) and the resident memory then, current and
//     peak; with `segments` > 0 every stored job carries a segment table of that many entries,
//     as a history of segmented downloads does;
//  2. 50 downloads reporting twice a second: GUI-thread time per second of reports, with the
//     rows on screen and repainted;
//  3. the cost of one job_updated for a row at the top (on screen: the view repaints and
//     re-measures its content-sized columns) and at the bottom (off screen) of the 10,000 rows,
//     and what the model emits for each: one dataChanged, never a reset.
//
// Usage: ui_bench [jobs=10000] [downloads=50] [seconds=10] [segments=0]
// The start case of bench/README.md: ui_bench 100000 50 2 8

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include "core/config.h"
#include "core/database.h"
#include "manager/manager.h"
#include "ui/download_table_model.h"
#include "ui/main_window.h"
#include "ui/theme.h"

#include "child_modes.h"

using namespace tolv;

namespace {

// Fills the job table in one transaction (the store's own insert commits row by row).
void seed(const QString& db_file, int count, const QString& folder, int segments) {
    { Database create(db_file); }
    sqlite3* db = nullptr;
    sqlite3_open(db_file.toUtf8().constData(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO jobs (url, jtype, status, filename, output_path, category, total_bytes, "
                       "downloaded_bytes, progress, created_at, updated_at, segments) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &st, nullptr);
    const char* statuses[] = {"completed", "paused", "failed", "stopped", "completed", "scheduled"};
    const char* cats[] = {"video", "audio", "documents", "programs", "compressed", "other"};
    const char* exts[] = {"mp4", "mp3", "pdf", "exe", "zip", "bin"};
    const QByteArray dir = folder.toUtf8();
    for (int i = 0; i < count; ++i) {
        const QByteArray name = QStringLiteral("file-%1.%2").arg(i).arg(QLatin1String(exts[i % 6])).toUtf8();
        const QByteArray url = "https://files.example.com/" + name;
        sqlite3_bind_text(st, 1, url.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, "http", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 3, statuses[i % 6], -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 4, name.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 5, dir.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 6, cats[i % 6], -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 7, 100000000LL + i);
        sqlite3_bind_int64(st, 8, 50000000LL);
        sqlite3_bind_double(st, 9, 50.0);
        sqlite3_bind_text(st, 10, "2026-01-02T03:04:05Z", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 11, "2026-01-02T03:04:05Z", -1, SQLITE_STATIC);
        // Equal parts of the file, each half done, as the last progress report stored them.
        const qint64 total = 100000000LL + i;
        QByteArray table = "[";
        for (int k = 0; k < segments; ++k) {
            const qint64 start = total * k / segments, end = total * (k + 1) / segments - 1;
            if (k) table += ',';
            table += "{\"done\":" + QByteArray::number((end - start + 1) / 2) + ",\"end\":" + QByteArray::number(end) +
                     ",\"start\":" + QByteArray::number(start) + '}';
        }
        table += ']';
        sqlite3_bind_text(st, 12, table.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in MiB.
double status_mib(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    double kib = 0;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atof(line + n + 1);
    std::fclose(f);
    return kib / 1024.0;
}

// CPU time of the calling thread (the GUI thread) in ms: less moved than the wall time by
// whatever else runs on the machine.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms(const QElapsedTimer& t) {
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto code = bench::run_as_child(argc, argv)) return *code;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    qputenv("HOME", dir.filePath(QStringLiteral("home")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("home/.local/share")).toLocal8Bit());
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    apply_theme(app);

    const int jobs = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int downloads = argc > 2 ? std::atoi(argv[2]) : 50;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    const int segments = argc > 4 ? std::atoi(argv[4]) : 0;

    Settings settings(dir.filePath(QStringLiteral("settings.json")));
    // No browser bridge: its port is the real program's, which a test or the program may hold.
    settings.update(SettingsChanges()
                        .set<Key::auto_resume_on_start>(false)
                        .set<Key::download_dir>(dir.path())
                        .set<Key::integration_enabled>(false));
    const QString db_file = dir.filePath(QStringLiteral("downloads.db"));
    seed(db_file, jobs, dir.path(), segments);
    Database db(db_file);

    // 1. Open. The seeding's own memory is not counted: it ends before the clock starts.
    const double rss_before = status_mib("VmRSS");
    QElapsedTimer t;
    t.start();
    const double cpu_start = thread_cpu_ms();
    DownloadManager manager(db, settings, dir.filePath(QStringLiteral(".running")));
    const double load_ms = ms(t);
    const double load_cpu = thread_cpu_ms() - cpu_start;
    t.restart();
    auto window = std::make_unique<MainWindow>(manager, settings, MainWindow::TrayPolicy::Off);
    window->resize(1280, 800);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) return 1;
    QApplication::processEvents();
    const double open_ms = ms(t);
    const double open_cpu = thread_cpu_ms() - cpu_start - load_cpu;
    std::printf("jobs: %d, %d segments each\n", jobs, segments);
    std::printf("manager load:           %8.1f ms (GUI-thread CPU %.1f ms)\n", load_ms, load_cpu);
    std::printf("window open (painted):  %8.1f ms (GUI-thread CPU %.1f ms)\n", open_ms, open_cpu);
    std::printf("window shown:           %8.1f ms (load + open; GUI-thread CPU %.1f ms)\n", load_ms + open_ms,
                load_cpu + open_cpu);
    std::printf("resident:               %8.1f MiB (peak %.1f; %.1f before the load)\n", status_mib("VmRSS"),
                status_mib("VmHWM"), rss_before);

    // 2. Progress from the top `downloads` rows, twice a second for `seconds` seconds, repainted.
    DownloadTableModel* model = window->model();
    QList<qint64> active;
    for (int r = 0; r < downloads && r < model->rowCount(); ++r) active << model->job_at(r)->id;
    for (qint64 id : active) manager._set_status(id, Status::DOWNLOADING);
    QApplication::processEvents();

    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(model, &QAbstractItemModel::dataChanged);
    const int rounds = seconds * 2;
    double busy = 0;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer r;
        r.start();
        for (qint64 id : active) {
            const Job* j = manager.job(id);
            const double p = std::min(99.0, j->progress + 0.7);
            manager._on_progress(id, {.downloaded_bytes = qint64(j->total_bytes * p / 100),
                                      .progress = p,
                                      .speed_bps = 1048576 + round * 1000,
                                      .eta_seconds = 120 - round});
        }
        QApplication::processEvents();  // repaint what changed
        busy += ms(r);
    }
    std::printf("%d downloads x 2 reports/s for %d s: %d dataChanged, %d resets\n", int(active.size()), seconds,
                int(changes.count()), int(resets.count()));
    std::printf("GUI-thread time:        %8.1f ms per second of reports (%.1f%% busy)\n", busy / seconds,
                busy / seconds / 10.0);

    // 3. One job_updated at the top and at the bottom of the list, without painting.
    const qint64 top = model->job_at(0)->id;
    const qint64 bottom = model->job_at(model->rowCount() - 1)->id;
    const int n = 2000;
    for (qint64 id : {top, bottom}) {
        changes.clear();
        resets.clear();
        QElapsedTimer u;
        u.start();
        for (int i = 0; i < n; ++i) {
            emit manager.job_updated(id);
            model->_flush_changes();  // announce it now, as the next turn of the event loop would
        }
        std::printf("job_updated, row %5d (%s):  %8.2f us each (%d dataChanged, %d resets)\n", model->row_of(id),
                    id == top ? "on screen" : "off screen", ms(u) * 1000.0 / n, int(changes.count()),
                    int(resets.count()));
    }
    QApplication::processEvents();
    window.reset();
    return 0;
}
