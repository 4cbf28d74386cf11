/*
 * Exercises the table that divides a download into byte ranges: how it is planned, stored as JSON
 * and divided further while connections run. The data follows one path: plan_segment_list lays out
 * the ranges, a Journal carries them through to_json and parse, and split_slowest cuts one running
 * range in two inside the same Journal. Offsets are absolute and a segment's end is inclusive,
 * while done counts bytes from its start. The tests hold one rule throughout: segments cover the
 * file from byte 0 with no gap or overlap, which parse enforces, so reading a table back doubles
 * as a validity check after splits.
 */
#include "engines/segment_journal.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "support/qt_printers.h"

using namespace tolv;

// Lengths are compared as end - start + 1 because both ends belong to the segment. For 3000000
// bytes two segments of 1048576 leave 902848 for the last, so the last one may fall below 1 MiB.
TEST(PlanSegments, SizesAndCounts) {
    struct Case {
        qint64 total;
        int conns;
        size_t count;
        qint64 first_len;
        qint64 last_len;
    };
    const qint64 MiB = 1048576;
    const Case cases[] = {
        {0, 8, 1, 1, 1},  // one segment {0, 0, 0}
        {1, 8, 1, 1, 1},
        {500000, 8, 1, 500000, 500000},
        {3000000, 8, 3, 1048576, 902848},
        {10000000, 8, 8, 1250000, 1250000},
        {100 * MiB, 8, 25, 4 * MiB, 4 * MiB},
        {1024 * MiB, 8, 64, 16 * MiB, 16 * MiB},
        {4096 * MiB, 8, 64, 64 * MiB, 64 * MiB},
        {50 * MiB, 32, 32, 1638400, 1638400},
        {5 * MiB, 0, 1, 5 * MiB, 5 * MiB},  // connections below 1 count as 1
        {12 * MiB, 2, 3, 4 * MiB, 4 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        const auto segs = plan_segment_list(c.total, c.conns);
        // Stops the test on a wrong count, since front() and back() below may not be called on an
        // empty list.
        ASSERT_EQ(segs.size(), c.count);
        EXPECT_EQ(segs.front().end - segs.front().start + 1, c.first_len);
        EXPECT_EQ(segs.back().end - segs.back().start + 1, c.last_len);
        // The offset the next segment has to start at. Moving it to end + 1 each time catches a
        // gap as well as an overlap.
        qint64 expect = 0;
        for (const auto& g : segs) {
            EXPECT_EQ(g.start, expect);
            EXPECT_EQ(g.done, 0);
            expect = g.end + 1;
        }
        // An empty file still gets the segment {0, 0, 0}, whose inclusive end counts as one byte,
        // so the walk ends at 1 and not at 0.
        EXPECT_EQ(expect, std::max<qint64>(c.total, 1));
    }
    EXPECT_EQ(plan_segment_list(0, 8), (std::vector<Segment>{{0, 0, 0}}));
}

TEST(Journal, WritesFieldsInOrderAndRejectsBrokenTables) {
    Journal j{QStringLiteral("http://x/a.bin"), 3000000, plan_segment_list(3000000, 8)};
    // A value other than the initial 0, so that losing the progress on the way through JSON would
    // show.
    j.segments[1].done = 77;
    // The 52 bytes run up to and including the bracket that opens the segment array, which fixes
    // the order of the keys before it.
    EXPECT_EQ(j.to_json().left(52), QByteArray(R"({"url":"http://x/a.bin","total":3000000,"segments":[)"));
    const auto back = Journal::parse(j.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->total, 3000000);
    ASSERT_EQ(back->segments.size(), 3u);
    EXPECT_EQ(back->segments[1].done, 77);

    // Besides text that is not JSON, these cover an empty table, ranges that don't join, 11 bytes
    // done in a segment of 10, a last end of 8 where a total of 10 needs 9, and a total given as a
    // string.
    const char* broken[] = {
        "not json",
        R"({"url":"u","total":10,"segments":[]})",
        R"({"url":"u","total":10,"segments":[{"start":0,"end":4,"done":0},{"start":6,"end":9,"done":0}]})",  // gap
        R"({"url":"u","total":10,"segments":[{"start":0,"end":5,"done":0},{"start":5,"end":9,"done":0}]})",  // overlap
        R"({"url":"u","total":10,"segments":[{"start":0,"end":9,"done":11}]})",  // done too big
        R"({"url":"u","total":10,"segments":[{"start":0,"end":8,"done":0}]})",   // short
        R"({"url":"u","total":"10","segments":[{"start":0,"end":9,"done":0}]})",
    };
    for (const char* b : broken) EXPECT_FALSE(Journal::parse(b)) << b;
}

TEST(Journal, NestingFarBeyondItsFormatIsBroken) {
    // A journal is three levels deep; one that nests 100,000 deep is not read at all.
    const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    // The nested arrays stand in place of the url, and the rest matches the table accepted on the
    // next line, so only that value can cause the refusal.
    EXPECT_FALSE(Journal::parse(R"({"url":)" + deep + R"(,"total":10,"segments":[{"start":0,"end":9,"done":0}]})"));
    EXPECT_TRUE(Journal::parse(R"({"url":"u","total":10,"segments":[{"start":0,"end":9,"done":0}]})"));
}

// Only one validator is stored. When an ETag is present the modification date is not written, so
// it comes back empty even though the journal had one.
TEST(Journal, KeepsTheServersValidatorAfterTheTable) {
    struct Case {
        const char* etag;
        const char* modified;
        const char* tail;  // what follows the segments
        const char* etag_back;
        const char* modified_back;
    };
    const Case cases[] = {
        {"\"abc\"", "Mon, 01 Jan 2024 00:00:00 GMT", R"(],"etag":"\"abc\""})", "\"abc\"", ""},  // the ETag wins
        {"", "Mon, 01 Jan 2024 00:00:00 GMT", R"(],"last_modified":"Mon, 01 Jan 2024 00:00:00 GMT"})", "",
         "Mon, 01 Jan 2024 00:00:00 GMT"},
        {"", "", "]}", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        const Journal j{QStringLiteral("u"), 10, plan_segment_list(10, 1), QString::fromUtf8(c.etag),
                        QString::fromUtf8(c.modified)};
        const QByteArray text = j.to_json();
        // The expected tail begins with the bracket closing the segment array, so this proves both
        // the position of the validator and, in the last case, that empty ones add no key.
        EXPECT_TRUE(text.endsWith(c.tail)) << text.toStdString();
        const auto back = Journal::parse(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->etag.toStdString(), c.etag_back);
        EXPECT_EQ(back->last_modified.toStdString(), c.modified_back);
    }
    // A journal written before validators were kept still reads.
    const auto old = Journal::parse(R"({"url":"u","total":10,"segments":[{"start":0,"end":9,"done":4}]})");
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->etag.isEmpty());
    EXPECT_TRUE(old->last_modified.isEmpty());
}

TEST(SplitSlowest, WithoutSpeedsHalvesTheLargestUnclaimedRemainder) {
    const qint64 MiB = 1048576;
    Journal j{"u", 16 * MiB, plan_segment_list(16 * MiB, 4)};  // four of 4 MiB
    j.segments[0].done = 4 * MiB;                              // finished
    j.segments[1].done = 1 * MiB;
    j.segments[2].done = 512 * 1024;
    // Segment 2 has more left, but its connection has claimed bytes up to 3 MiB in already.
    const std::map<qint64, RunningFetch> running{{4 * MiB, {5 * MiB}}, {8 * MiB, {11 * MiB}}, {99, {0}}};
    // The map is keyed by segment start and holds the absolute offset up to which bytes are
    // claimed. Segment 1 has 8 - 5 = 3 MiB unclaimed and segment 2 has 12 - 11 = 1 MiB. Segment 3
    // has all 4 MiB left but no running fetch, so it is passed over, and key 99 matches no
    // segment.
    const auto added = split_slowest(j, running);
    ASSERT_TRUE(added);
    // The result is the index of the new segment, which goes in directly behind the one it was cut
    // from. Later indexes move up by one, so callers must not keep old ones across a split.
    EXPECT_EQ(*added, 2u);
    ASSERT_EQ(j.segments.size(), 5u);
    // 3 MiB were left after 5 MiB: the running connection keeps 1.5 MiB of them.
    EXPECT_EQ(j.segments[1].start, 4 * MiB);
    EXPECT_EQ(j.segments[1].end, 6 * MiB + MiB / 2 - 1);
    EXPECT_EQ(j.segments[1].done, 1 * MiB);
    EXPECT_EQ(j.segments[2].start, 6 * MiB + MiB / 2);
    EXPECT_EQ(j.segments[2].end, 8 * MiB - 1);
    EXPECT_EQ(j.segments[2].done, 0);
    EXPECT_EQ(j.segments[3].start, 8 * MiB);
    // The table is still a journal: it survives writing and reading back unchanged.
    const auto back = Journal::parse(j.to_json());
    ASSERT_TRUE(back);
    ASSERT_EQ(back->segments.size(), j.segments.size());
    for (size_t i = 0; i < j.segments.size(); ++i) {
        EXPECT_EQ(back->segments[i].start, j.segments[i].start);
        EXPECT_EQ(back->segments[i].end, j.segments[i].end);
        EXPECT_EQ(back->segments[i].done, j.segments[i].done);
    }
}

// Two limits can refuse a split: too few unclaimed bytes to give both sides 1 MiB at unknown
// speeds, and a table that already has max_journal_segments entries.
TEST(SplitSlowest, NothingBelowTwiceTheSmallestSegmentOrBeyondTheBound) {
    const qint64 MiB = 1048576;
    {
        Journal j{"u", 4 * MiB, {Segment{0, 4 * MiB - 1, 2 * MiB + 1}}};
        EXPECT_FALSE(split_slowest(j, {{0, {2 * MiB + 1}}}));  // 2 MiB - 1 left
        EXPECT_FALSE(split_slowest(j, {}));                    // nothing running
        // Gives back one byte of progress to reach the threshold exactly. The cut then falls at 2
        // MiB + 1 MiB = 3 MiB.
        j.segments[0].done = 2 * MiB;
        ASSERT_TRUE(split_slowest(j, {{0, {2 * MiB}}}));  // exactly 2 MiB: two of 1 MiB
        EXPECT_EQ(j.segments[0].end, 3 * MiB - 1);
        EXPECT_EQ(j.segments[1].start, 3 * MiB);
    }
    {
        // A table at its bound takes no further entry, however much is left.
        const qint64 total = 1024 * MiB;
        Journal j{"u", total, {}};
        const qint64 n = max_journal_segments(total);
        ASSERT_EQ(n, 2 * MAX_SEGMENTS);
        const qint64 size = total / n;
        for (qint64 i = 0; i < n; ++i) j.segments.push_back(Segment{i * size, (i + 1) * size - 1, 0});
        EXPECT_FALSE(split_slowest(j, {{0, {0}}}));
        // Drops one entry and stretches the new last one to the end of the file, so the table
        // still covers every byte. The same request now succeeds, which shows that the count alone
        // refused it before.
        j.segments.pop_back();
        j.segments.back().end = total - 1;
        EXPECT_TRUE(split_slowest(j, {{0, {0}}}));
    }
}

// The running connection keeps run / (run + idle) of the unclaimed bytes, rounded up, and the new
// segment takes the rest. The kept segment must measure at least 1 MiB from its own start, claimed
// part included, and the new one at least 1 MiB as well.
TEST(SplitSlowest, CutWhereBothConnectionsFinishTogether) {
    const qint64 MiB = 1048576, KiB = 1024;
    struct Case {
        const char* what;
        qint64 claimed;  // of one 8 MiB segment, all written
        double run_bps, idle_bps;
        qint64 cut;  // where the new segment starts; 0 for no split
    };
    // With 2 MiB claimed, 6 MiB are left: speeds of 1 and 5 keep 6 * 1/6 = 1 MiB, so the cut is at
    // 3 MiB. With 1.5 MiB left, speeds of 1 and 19 keep 1572864 / 20, rounded up to 78644, while
    // equal speeds would give the new segment only 768 KiB and so leave it whole. At 10 against 1
    // the new share of 6 MiB is about 0.55 MiB, again too small.
    const Case cases[] = {
        {"five times slower keeps a sixth", 2 * MiB, 1 * MiB, 5 * MiB, 3 * MiB},
        {"alike speeds halve", 2 * MiB, 4 * MiB, 4 * MiB, 5 * MiB},
        {"unknown running speed waits to be known", 2 * MiB, -1, 4 * MiB, 0},
        {"unknown idle speed halves", 2 * MiB, 1 * MiB, -1, 5 * MiB},
        {"a stalled one gives up all it has not claimed", 2 * MiB, 0, 10 * MiB, 2 * MiB},
        {"but keeps the smallest segment from its start", 512 * KiB, 0, 10 * MiB, 1 * MiB},
        {"a slow one's 1.5 MiB still splits", 6 * MiB + 512 * KiB, 1 * MiB, 19 * MiB, 6 * MiB + 512 * KiB + 78644},
        {"alike speeds leave 1.5 MiB whole", 6 * MiB + 512 * KiB, 4 * MiB, 4 * MiB, 0},
        {"under the smallest segment left, never", 7 * MiB + 200 * KiB, 0, 10 * MiB, 0},
        {"a faster running one is left alone", 2 * MiB, 10 * MiB, 1 * MiB, 0},
    };
    for (const Case& c : cases) {
        // The segment starts at 0, so the claimed offset and the count of bytes done are the same
        // number here.
        Journal j{"u", 8 * MiB, {Segment{0, 8 * MiB - 1, c.claimed}}};
        const auto added = split_slowest(j, {{0, {c.claimed, c.run_bps}}}, c.idle_bps);
        if (c.cut == 0) {
            EXPECT_FALSE(added) << c.what;
            // A refused split must leave the table as it was.
            EXPECT_EQ(j.segments.size(), 1u) << c.what;
            continue;
        }
        ASSERT_TRUE(added) << c.what;
        ASSERT_EQ(j.segments.size(), 2u) << c.what;
        EXPECT_EQ(j.segments[0].end, c.cut - 1) << c.what;
        EXPECT_EQ(j.segments[1].start, c.cut) << c.what;
        EXPECT_EQ(j.segments[1].end, 8 * MiB - 1) << c.what;
        EXPECT_EQ(j.segments[1].done, 0) << c.what;
        EXPECT_TRUE(Journal::parse(j.to_json())) << c.what;
    }
}

// The choice goes by expected time, not size: the first segment has more bytes left but would
// finish sooner, so picking the largest remainder would fail here.
TEST(SplitSlowest, TheRemainderExpectedToTakeLongestGoesFirst) {
    const qint64 MiB = 1048576;
    Journal j{"u", 16 * MiB, {Segment{0, 8 * MiB - 1, 0}, Segment{8 * MiB, 16 * MiB - 1, 0}}};
    j.segments[0].done = 5 * MiB;  // 3 MiB left at 10 MiB/s: 0.3 s
    j.segments[1].done = 6 * MiB;  // 2 MiB left at 1 MiB/s: 2 s
    const auto added = split_slowest(j, {{0, {5 * MiB, 10 * MiB}}, {8 * MiB, {14 * MiB, 1 * MiB}}}, 10 * MiB);
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, 2u);
    EXPECT_EQ(j.segments[0].end, 8 * MiB - 1);
    // The slow one keeps an eleventh of its 2 MiB.
    EXPECT_EQ(j.segments[2].start, 14 * MiB + (2 * MiB + 10) / 11);
}

TEST(SplitSlowest, BoundHoldsEveryPlanAndEverySplitTable) {
    const qint64 MiB = 1048576;
    for (qint64 total :
         {qint64{0}, qint64{1}, qint64{500000}, qint64{3000000}, 10 * MiB, 100 * MiB, 256 * MiB, 4096 * MiB}) {
        for (int conns : {1, 8, 32}) {
            const auto plan = plan_segment_list(total, conns);
            EXPECT_LE(static_cast<qint64>(plan.size()), max_journal_segments(total)) << total << " " << conns;
            // Splitting until nothing more splits stays within the bound and keeps every
            // segment but the plan's last at MIN_SEG_BYTES or more.
            Journal j{"u", total, plan};
            // The running connections are far slower than the idle ones, so every cut goes as
            // far forward as the smallest segment allows.
            std::map<qint64, RunningFetch> running;
            // Each planned segment gets a connection that has claimed nothing yet, at 1000 bytes
            // per second against 1e9 for the idle side. Its share by speed is tiny, so the 1 MiB
            // minimum decides the cut: a 4 MiB segment would be cut at 1, then 2, then 3 MiB.
            for (const auto& g : plan) running[g.start] = {g.start, 1000};
            // The new segment is registered as running too, at its own start, because
            // split_slowest considers only segments in the map. Without this the rest would never
            // be cut again and the bound would hardly be tested.
            while (const auto added = split_slowest(j, running, 1e9))
                running[j.segments[*added].start] = {j.segments[*added].start, 1000};
            EXPECT_LE(static_cast<qint64>(j.segments.size()), max_journal_segments(total));
            ASSERT_TRUE(Journal::parse(j.to_json())) << total;
            // Leaves out the last segment, which may be shorter, as with the 902848 bytes at the
            // end of a 3000000 byte plan. Writing i + 1 < size avoids subtracting from an unsigned
            // size.
            for (size_t i = 0; i + 1 < j.segments.size(); ++i)
                EXPECT_GE(j.segments[i].end - j.segments[i].start + 1, MIN_SEG_BYTES) << total << " " << i;
        }
    }
}
