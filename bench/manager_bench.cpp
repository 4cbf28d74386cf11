// Download manager benchmark: start-up load of a large job store, and the cost of handling one
// progress event (which must not grow with the number of jobs).
//
//   manager_bench [jobs=10000] [events=200000]
//
// Prints the load time (median of five constructions) and the per-event cost for a store of
// 100 jobs and for the full store, without and with the database write that every first event
// of a job (and then one event per 3 seconds) makes.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "core/config.h"
#include "core/database.h"
#include "engines/segment_journal.h"
#include "manager/manager.h"

#include "child_modes.h"

using namespace tolv;

namespace {

std::vector<Segment> segment_table(int n, qint64 total) {
    std::vector<Segment> segs;
    const qint64 part = total / n;
    for (int i = 0; i < n; ++i) segs.push_back(Segment{i * part, i == n - 1 ? total - 1 : (i + 1) * part - 1, part / 3});
    return segs;
}

void fill_store(Database& db, int count) {
    static const Status statuses[] = {Status::COMPLETED, Status::COMPLETED, Status::COMPLETED, Status::FAILED,
                                       Status::STOPPED,   Status::PAUSED,    Status::COMPLETED, Status::COMPLETED};
    for (int i = 0; i < count; ++i) {
        Job j;
        j.url = QStringLiteral("https://files.example.com/pub/release-%1/archive-%1.tar.gz?sig=abcdef%1").arg(i);
        j.filename = QStringLiteral("archive-%1.tar.gz").arg(i);
        j.output_path = QStringLiteral("/home/user/Downloads/Compressed");
        j.category = QStringLiteral("compressed");
        j.status = (i % 50 == 0) ? Status::DOWNLOADING : statuses[i % 8];
        j.total_bytes = 100'000'000 + i;
        j.downloaded_bytes = j.status == Status::COMPLETED ? j.total_bytes : j.total_bytes / 3;
        j.progress = j.status == Status::COMPLETED ? 100.0 : 33.3;
        j.segments = segment_table(8, j.total_bytes);
        j.options.headers = QMap<QString, QString>{{"User-Agent", "Mozilla/5.0"}, {"Referer", "https://example.com/"}};
        // Earlier versions stored these run parameters with the job; such rows still load.
        j.options.extra = {{"insecure", false}, {"speed_limit_bps", 0}};
        db.insert(j);
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct EventCost {
    double cached_us;  // events within the 3-second window: fields, two signals, no write
    double first_us;   // a job's first event: includes its database write
};

EventCost event_cost(DownloadManager& m, int events) {
    const QList<qint64>& ids = m.job_ids();
    int receivers = 0;
    QObject::connect(&m, &DownloadManager::job_updated, [&receivers](qint64) { ++receivers; });
    QObject::connect(&m, &DownloadManager::stats_changed, [&receivers] { ++receivers; });

    ProgressEvent payload = ProgressEvent::report(1, 100'000'000, 1.0, 5'000'000, 20);
    payload.segments = segment_table(8, 100'000'000);

    // First events of up to 200 jobs: each one writes.
    const int firsts = static_cast<int>(std::min<qsizetype>(200, ids.size()));
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < firsts; ++i) m._on_progress(ids[i], payload);
    const double first_us = static_cast<double>(t.nsecsElapsed()) / 1e3 / firsts;

    // Then a stream of events for one job, well inside its 3-second window.
    const qint64 hot = ids[ids.size() / 2];
    m._on_progress(hot, payload);
    t.restart();
    for (int i = 0; i < events; ++i) {
        payload.downloaded_bytes = i;
        m._on_progress(hot, payload);
    }
    const double cached_us = static_cast<double>(t.nsecsElapsed()) / 1e3 / events;
    if (receivers == 0) std::fprintf(stderr, "no signal reached the receivers\n");
    return {cached_us, first_us};
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto code = bench::run_as_child(argc, argv)) return *code;
    QCoreApplication app(argc, argv);
    const int jobs = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int events = argc > 2 ? std::atoi(argv[2]) : 200000;
    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    Settings settings(dir.filePath("settings.json"));
    settings.update(SettingsChanges().set<Key::auto_resume_on_start>(false).set<Key::download_dir>(dir.filePath("dl")));

    std::printf("manager_bench: %d stored jobs, %d progress events\n", jobs, events);

    // Small store, same event mix: the reference for "does not grow with the number of jobs".
    EventCost small{};
    {
        Database db(dir.filePath("small.db"));
        fill_store(db, 100);
        DownloadManager m(db, settings, dir.filePath(".running-small"));
        small = event_cost(m, events);
    }

    Database db(dir.filePath("downloads.db"));
    QElapsedTimer fill;
    fill.start();
    fill_store(db, jobs);
    std::printf("  filling the store:         %8.1f ms\n", static_cast<double>(fill.nsecsElapsed()) / 1e6);

    {
        QElapsedTimer t;
        t.start();
        const auto rows = db.get_all();
        const double read_ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
        t.restart();
        qint64 sum = 0;
        for (const auto& r : rows) sum += Job::from_row(r).id;
        std::printf("  of which reading rows:     %8.1f ms, making jobs: %.1f ms (%lld)\n", read_ms,
                    static_cast<double>(t.nsecsElapsed()) / 1e6, static_cast<long long>(sum % 10));
    }
    std::vector<double> loads;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer t;
        t.start();
        DownloadManager m(db, settings, dir.filePath(".running"));
        loads.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        if (m.jobs().size() != jobs) {
            std::fprintf(stderr, "loaded %lld jobs, expected %d\n", static_cast<long long>(m.jobs().size()), jobs);
            return 1;
        }
    }
    std::printf("  start-up load, first (parks %d interrupted jobs): %.1f ms\n", (jobs + 49) / 50, loads.front());
    std::printf("  start-up load (median/5):  %8.1f ms  (min %.1f, max %.1f)\n", median(loads),
                *std::min_element(loads.begin(), loads.end()), *std::max_element(loads.begin(), loads.end()));

    DownloadManager m(db, settings, dir.filePath(".running"));
    const EventCost big = event_cost(m, events);
    std::printf("  progress event, %5d jobs: %7.3f us  (first event of a job, with its write: %.1f us)\n", 100,
                small.cached_us, small.first_us);
    std::printf("  progress event, %5d jobs: %7.3f us  (first event of a job, with its write: %.1f us)\n", jobs,
                big.cached_us, big.first_us);
    std::printf("  ratio large/small store:   %8.2f\n", big.cached_us / small.cached_us);
    return 0;
}
