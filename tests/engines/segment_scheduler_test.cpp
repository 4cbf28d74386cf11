#include "engines/segment_scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/qt_printers.h"

using namespace tolv;
using namespace std::chrono_literals;

namespace {

constexpr qint64 MiB = 1048576;
using Claim = SegmentScheduler::Claim;
using Item = SegmentScheduler::Item;

Journal journal_of(qint64 total, std::vector<Segment> segments) {
    return Journal{QStringLiteral("http://127.0.0.1/f.bin"), total, std::move(segments)};
}

// Asks for work with a time of the caller's choosing.
Claim ask(SegmentScheduler& s, Item& out, double bps, SegmentScheduler::Clock::time_point now,
          SegmentScheduler::SplitNote* note = nullptr) {
    SegmentScheduler::Wait later;
    return s.claim(out, bps, later, note, now);
}

}  // namespace

TEST(SegmentScheduler, LoadQueuesWhatIsLeftInOffsetOrderAndForgetsTheRunBefore) {
    SegmentScheduler s;
    s.load(journal_of(5 * MiB, {{0, MiB - 1, MiB}, {MiB, 3 * MiB - 1, 5}, {3 * MiB, 5 * MiB - 1, 0}}));
    s.note_auth_failure(QStringLiteral("HTTP 403"));
    EXPECT_EQ(s.total(), 5 * MiB);
    EXPECT_EQ(s.bytes_done(), MiB + 5);
    EXPECT_EQ(s.queued(), 2u);
    const auto now = SegmentScheduler::Clock::now();
    Item a, b, c;
    ASSERT_EQ(ask(s, a, -1, now), Claim::Queued);
    EXPECT_EQ((std::tuple{a.start, a.next, a.end, a.retries}), (std::tuple{MiB, MiB + 5, 3 * MiB - 1, 0}));
    ASSERT_EQ(ask(s, b, -1, now), Claim::Queued);
    EXPECT_EQ((std::tuple{b.start, b.next, b.end}), (std::tuple{3 * MiB, 3 * MiB, 5 * MiB - 1}));
    // Nothing queued and nothing running: nothing to split either.
    EXPECT_EQ(ask(s, c, -1, now), Claim::None);
    // A finished segment, or an offset where none starts, is nothing to fetch.
    std::atomic<bool> cut{false};
    EXPECT_FALSE(s.begin_fetch(0, &cut));
    EXPECT_FALSE(s.begin_fetch(12345, &cut));
    EXPECT_EQ(s.index_of(3 * MiB), 2u);
    EXPECT_EQ(s.index_of(12345), 3u);
    bool vouches = false;
    EXPECT_EQ(s.journal_text(vouches),
              journal_of(5 * MiB, {{0, MiB - 1, MiB}, {MiB, 3 * MiB - 1, 5}, {3 * MiB, 5 * MiB - 1, 0}}).to_json());
    EXPECT_TRUE(vouches);

    s.load(journal_of(2 * MiB, {{0, 2 * MiB - 1, 0}}));
    EXPECT_EQ(s.bytes_done(), 0);
    EXPECT_EQ(s.queued(), 1u);
    EXPECT_EQ(s.note_auth_failure(QStringLiteral("HTTP 401")), 1);
    s.journal_text(vouches);
    EXPECT_FALSE(vouches);
}

TEST(SegmentScheduler, ASplitHandsOutTheBackOfTheRemainderAndNeverAByteTwice) {
    SegmentScheduler s;
    s.load(journal_of(8 * MiB, {{0, 8 * MiB - 1, 0}}));
    const auto t0 = SegmentScheduler::Clock::now();
    Item first;
    ASSERT_EQ(ask(s, first, -1, t0), Claim::Queued);
    std::atomic<bool> cut{false};
    const auto range = s.begin_fetch(first.start, &cut, t0);
    ASSERT_TRUE(range);
    EXPECT_EQ((std::pair{range->next, range->end}), (std::pair{qint64{0}, 8 * MiB - 1}));
    qint64 end = 0;
    ASSERT_EQ(s.claim_bytes(0, 0, MiB, end), MiB);
    s.wrote(0, MiB, MiB);

    // Speeds unknown on both sides: the 7 MiB not claimed yet are halved.
    Item second;
    SegmentScheduler::SplitNote note;
    ASSERT_EQ(ask(s, second, -1, t0 + 1s, &note), Claim::Split);
    const qint64 cut_at = MiB + 7 * MiB / 2;
    EXPECT_EQ((std::tuple{second.start, second.next, second.end, second.retries}),
              (std::tuple{cut_at, cut_at, 8 * MiB - 1, 0}));
    EXPECT_EQ((std::tuple{note.kept_start, note.kept_claimed, note.kept_end, note.new_start, note.new_end}),
              (std::tuple{qint64{0}, MiB, cut_at - 1, cut_at, 8 * MiB - 1}));
    EXPECT_DOUBLE_EQ(note.kept_bps, static_cast<double>(MiB));
    EXPECT_FALSE(cut.load());
    std::vector<Segment> segs;
    EXPECT_EQ(s.snapshot(segs), MiB);
    EXPECT_EQ(segs, (std::vector<Segment>{{0, cut_at - 1, MiB}, {cut_at, 8 * MiB - 1, 0}}));

    // The first connection's answer goes on past the cut: only the bytes up to it are its own.
    EXPECT_EQ(s.claim_bytes(0, MiB, 8 * MiB, end), cut_at - MiB);
    EXPECT_EQ(end, cut_at - 1);
    EXPECT_EQ(s.end_of(0), cut_at - 1);
    s.wrote(0, cut_at, cut_at - MiB);
    EXPECT_EQ(s.claim_bytes(0, cut_at, 1, end), 0);
    s.end_fetch(0);
    std::atomic<bool> cut2{false};
    const auto range2 = s.begin_fetch(second.start, &cut2, t0 + 1s);
    ASSERT_TRUE(range2);
    EXPECT_EQ(range2->next, cut_at);
    EXPECT_FALSE(s.begin_fetch(0, &cut));  // the kept segment is finished
    EXPECT_EQ(s.bytes_done(), cut_at);
}

TEST(SegmentScheduler, SplitsTheSlowestAndTellsAStalledConnectionItsRestIsGone) {
    // Two segments resumed 2 MiB in; over one second one connection brought 4 MiB, the other
    // nothing.
    SegmentScheduler s;
    s.load(journal_of(32 * MiB, {{0, 16 * MiB - 1, 2 * MiB}, {16 * MiB, 32 * MiB - 1, 2 * MiB}}));
    const auto t0 = SegmentScheduler::Clock::now();
    std::atomic<bool> fast_cut{false}, slow_cut{false};
    ASSERT_TRUE(s.begin_fetch(0, &fast_cut, t0));
    ASSERT_TRUE(s.begin_fetch(16 * MiB, &slow_cut, t0));
    qint64 end = 0;
    ASSERT_EQ(s.claim_bytes(0, 2 * MiB, 4 * MiB, end), 4 * MiB);
    s.wrote(0, 6 * MiB, 4 * MiB);
    Item out;
    SegmentScheduler::SplitNote note;
    ASSERT_EQ(s.queued(), 2u);
    ask(s, out, -1, t0);  // empties the queue of both items
    ask(s, out, -1, t0);
    // The idle connection is known fast: the stalled one keeps nothing of its rest.
    ASSERT_EQ(ask(s, out, 4.0 * MiB, t0 + 1s, &note), Claim::Split);
    EXPECT_EQ((std::tuple{out.start, out.next, out.end}), (std::tuple{18 * MiB, 18 * MiB, 32 * MiB - 1}));
    EXPECT_EQ(note.kept_start, 16 * MiB);
    EXPECT_DOUBLE_EQ(note.kept_bps, 0.0);
    EXPECT_TRUE(slow_cut.load());
    EXPECT_FALSE(fast_cut.load());
    EXPECT_EQ(s.claim_bytes(16 * MiB, 18 * MiB, 65536, end), 0);
    EXPECT_FALSE(s.begin_fetch(16 * MiB, &slow_cut));
}

TEST(SegmentScheduler, AYoungRequestIsAskedAboutAgainOnceItsSpeedShows) {
    SegmentScheduler s;
    s.load(journal_of(8 * MiB, {{0, 8 * MiB - 1, 0}}));
    Item out;
    const auto t0 = SegmentScheduler::Clock::now();
    ASSERT_EQ(ask(s, out, -1, t0), Claim::Queued);
    std::atomic<bool> cut{false};
    ASSERT_TRUE(s.begin_fetch(0, &cut, t0));
    qint64 end = 0;
    s.claim_bytes(0, 0, MiB, end);
    s.wrote(0, MiB, MiB);

    // 0.1 s old: a known idle speed waits for this request's (0.15 s more, plus a margin).
    SegmentScheduler::Wait later;
    ASSERT_EQ(s.claim(out, 1e6, later, nullptr, t0 + 100ms), Claim::Later);
    EXPECT_GE(later.ms, 150);
    EXPECT_LE(later.ms, 160);
    // A pause restarts the measure: after it the request counts as young again.
    s.restart_speed(0, t0 + 10s);
    ASSERT_EQ(s.claim(out, 1e6, later, nullptr, t0 + 10s + 200ms), Claim::Later);
    EXPECT_LE(later.ms, 60);
    ASSERT_EQ(s.claim(out, 1e6, later, nullptr, t0 + 11s), Claim::Split);

    // A fetch that ended between the claim and the wait is not waited for.
    s.load(journal_of(8 * MiB, {{0, 8 * MiB - 1, 0}}));
    const auto t1 = SegmentScheduler::Clock::now();
    ASSERT_EQ(ask(s, out, -1, t1), Claim::Queued);
    ASSERT_TRUE(s.begin_fetch(0, &cut, t1));
    ASSERT_EQ(s.claim(out, 1e6, later, nullptr, t1 + 1ms), Claim::Later);
    s.end_fetch(0);
    const auto before = SegmentScheduler::Clock::now();
    s.wait_for_fetch_end(later, 5s);
    EXPECT_LT(SegmentScheduler::Clock::now() - before, std::chrono::milliseconds(later.ms) / 2);
    // Less than a segment's least left: no point asking again.
    s.load(journal_of(3 * MiB / 2, {{0, 3 * MiB / 2 - 1, 0}}));
    ASSERT_EQ(ask(s, out, -1, t1), Claim::Queued);
    ASSERT_TRUE(s.begin_fetch(0, &cut, t1));
    ASSERT_EQ(s.claim_bytes(0, 0, MiB, end), MiB);
    EXPECT_EQ(s.claim(out, 1e6, later, nullptr, t1), Claim::None);
    EXPECT_EQ(s.claim(out, -1, later, nullptr, t1 + 1s), Claim::None);
}

TEST(SegmentScheduler, RetriesGoBackAtTheRecordedOffsetWithOneRetryMore) {
    SegmentScheduler s;
    s.load(journal_of(4 * MiB, {{0, 2 * MiB - 1, 0}, {2 * MiB, 4 * MiB - 1, 0}}));
    Item a, b;
    const auto now = SegmentScheduler::Clock::now();
    ask(s, a, -1, now);
    ask(s, b, -1, now);
    std::atomic<bool> cut{false};
    ASSERT_TRUE(s.begin_fetch(b.start, &cut, now));
    qint64 end = 0;
    s.claim_bytes(b.start, b.next, 1000, end);
    s.wrote(b.start, b.next + 1000, 1000);
    s.end_fetch(b.start);
    // A failed fetch resumes where its bytes end; a refused one is put back as it was.
    EXPECT_EQ(s.retry(Item{b.start, b.next, b.end, 2}), 1u);
    s.retry_same(Item{a.start, a.next, a.end, 0});
    s.note_failure(QStringLiteral("HTTP 500"));
    EXPECT_EQ(s.last_failure(), QStringLiteral("HTTP 500"));
    Item r1, r2;
    ASSERT_EQ(ask(s, r1, -1, now), Claim::Queued);
    ASSERT_EQ(ask(s, r2, -1, now), Claim::Queued);
    EXPECT_EQ((std::tuple{r1.start, r1.next, r1.end, r1.retries}),
              (std::tuple{2 * MiB, 2 * MiB + 1000, 4 * MiB - 1, 3}));
    EXPECT_EQ((std::tuple{r2.start, r2.next, r2.end, r2.retries}), (std::tuple{qint64{0}, qint64{0}, 2 * MiB - 1, 1}));
}

// Connections on their own threads take, split and write until nothing is left, as the
// transfer's do: together they write every byte of the file exactly once. However the threads
// are scheduled, one split happens: the first connection to start a fetch holds it, one piece
// in, until another connection has found the queue empty and split a running remainder.
TEST(SegmentScheduler, ManyConnectionsWriteEveryByteExactlyOnce) {
    const qint64 total = 48 * MiB + 12345;
    SegmentScheduler s;
    s.load(journal_of(total, plan_segment_list(total, 8)));
    struct Written {
        qint64 from, to;  // [from, to)
    };
    std::vector<std::vector<Written>> written(8);
    std::atomic<int> splits{0}, ready{0};
    std::atomic<bool> held{false};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < written.size(); ++t) {
        pool.emplace_back([&, t] {
            ++ready;
            while (ready.load() < static_cast<int>(written.size())) std::this_thread::yield();
            const qint64 piece = 65536 + static_cast<qint64>(t) * 4099;  // pieces of unlike sizes
            for (;;) {
                Item item;
                SegmentScheduler::Wait later;
                const Claim c = s.claim(item, -1, later);
                if (c == Claim::None) break;
                if (c == Claim::Later) {
                    s.wait_for_fetch_end(later, 50ms);
                    continue;
                }
                if (c == Claim::Split) ++splits;
                std::atomic<bool> cut{false};
                const auto range = s.begin_fetch(item.start, &cut);
                if (!range) continue;
                qint64 pos = range->next, end = range->end;
                bool hold = !held.exchange(true);
                while (pos <= end && !cut.load()) {
                    const qint64 n = std::min(piece, end + 1 - pos);
                    const qint64 w = s.claim_bytes(item.start, pos, n, end);
                    if (w > 0) {
                        written[t].push_back({pos, pos + w});
                        s.wrote(item.start, pos + w, w);
                        pos += w;
                    }
                    if (w < n) break;  // the rest went to a split
                    if (std::exchange(hold, false)) {
                        // More than a segment's minimum is left here, so the next connection
                        // to find the queue empty splits it (or another running remainder).
                        // Polled: std::atomic::wait of this MinGW libstdc++ can miss a wake-up.
                        while (splits.load() == 0) std::this_thread::sleep_for(1ms);
                    }
                    std::this_thread::sleep_for(50us);  // the connections overlap, as over a network
                }
                s.end_fetch(item.start);
            }
        });
    }
    for (auto& th : pool) th.join();

    std::vector<Written> all;
    for (const auto& w : written) all.insert(all.end(), w.begin(), w.end());
    std::sort(all.begin(), all.end(), [](const Written& a, const Written& b) { return a.from < b.from; });
    qint64 expect = 0;
    for (const Written& w : all) {
        ASSERT_EQ(w.from, expect) << "a gap or an overlap";
        expect = w.to;
    }
    EXPECT_EQ(expect, total);
    EXPECT_EQ(s.bytes_done(), total);
    EXPECT_GT(splits.load(), 0);
    std::vector<Segment> segs;
    s.snapshot(segs);
    const auto back = Journal::parse(journal_of(total, segs).to_json());
    ASSERT_TRUE(back);
    EXPECT_TRUE(
        std::all_of(back->segments.begin(), back->segments.end(), [](const Segment& g) { return g.finished(); }));
    EXPECT_LE(static_cast<qint64>(segs.size()), max_journal_segments(total));
}
