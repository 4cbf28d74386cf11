// Job store: cost of the operations the manager performs, with a connection per operation
// versus one connection kept open. Run: build/bench/db_bench [jobs]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QTemporaryDir>

#include "core/database.h"

using namespace tolv;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Each call builds its own store in a new temporary folder, so the second mode does not start with
// the first one's rows. The folder is declared before the database and therefore outlives it.
void measure(Database::ConnectionMode mode, const char* name, int jobs) {
    QTemporaryDir dir;
    Database db(dir.filePath("downloads.db"), mode);
    Job j;
    j.url = "https://example.test/file.bin";
    j.filename = "file.bin";
    j.output_path = "/tmp";
    // Ends are inclusive: s = 2 covers bytes 2000 to 2999.
    for (int s = 0; s < 8; ++s) j.segments.push_back(Segment{s * 1000, s * 1000 + 999, 0});
    // Converted once, outside the timed loop, so the update figure leaves this conversion out.
    const QVariant segments = job_column(JobField::segments).to_value(j);  // as the manager writes it

    auto t0 = Clock::now();
    qint64 last = 0;
    for (int i = 0; i < jobs; ++i) last = db.insert(j);
    const double insert_ms = ms_since(t0);

    t0 = Clock::now();
    const int updates = 2000;
    // Cycles through the 50 newest ids, counting back from the last insert: i = 120 updates last -
    // 20 with 491520 bytes and progress 1.2.
    for (int i = 0; i < updates; ++i)
        db.update(last - (i % 50), {{"downloaded_bytes", i * 4096}, {"progress", i * 0.01}, {"segments", segments}});
    const double update_ms = ms_since(t0);

    t0 = Clock::now();
    const auto rows = db.get_all();
    const double load_ms = ms_since(t0);

    // Inserts and updates are averages, so 500 ms for 10000 jobs prints as 50 us; get_all is the
    // total for the whole list.
    std::printf("%-13s insert %7.1f us/job   progress update %7.1f us   get_all(%zu) %7.1f ms\n", name,
                insert_ms * 1000.0 / jobs, update_ms * 1000.0 / updates, static_cast<size_t>(rows.size()), load_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int jobs = argc > 1 ? std::atoi(argv[1]) : 10000;
    measure(Database::ConnectionMode::PerOperation, "per-operation", jobs);
    measure(Database::ConnectionMode::Persistent, "persistent", jobs);
    return 0;
}
