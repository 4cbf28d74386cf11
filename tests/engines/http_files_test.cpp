// The HTTP engine and the files beside a download: one writer per partial file, a finished file
// recognised after an interrupted finish, links planted at the engine's own names, bounds on
// what a journal or a server may claim, and partial-file writes sent to the disk early.

#include <limits>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "engines/engine_runner.h"
#include "engines/isolation/children.h"
#include "engines/finish_record.h"
#include "engines/isolation/isolated_engine.h"
#include "engines/part_target.h"
#include "platform/part_file.h"
#include "support/qt_printers.h"
#include "support/test_files.h"
#include "support/test_http_server.h"

using namespace tolv;
using namespace tolv::test;

namespace {

QString reference_sha(const QTemporaryDir& scratch, qint64 size, std::uint32_t seed) {
    const QString ref = in(scratch, QStringLiteral("ref-%1-%2").arg(size).arg(seed));
    if (!QFile::exists(ref)) {
        EXPECT_TRUE(write_pattern_file(ref, size, seed));
    }
    return sha256_file(ref);
}

size_t ranged_gets(const TestHttpServer& srv) {
    size_t n = 0;
    for (const auto& r : srv.requests())
        if (r.method == "GET" && !r.range.empty()) ++n;
    return n;
}

// Runs any engine on its own thread, for the case where the first writer is a download child.
struct AnyRunner {
    std::unique_ptr<EngineRunner<HttpEngine>> http;
    std::unique_ptr<EngineRunner<IsolatedEngine>> child;
    void start() { http ? http->start() : child->start(); }
    bool wait(int ms = 30000) { return http ? http->wait(ms) : child->wait(ms); }
    EngineEvents events() { return http ? http->events() : child->events(); }
};

}  // namespace

// ---- one writer per partial file ------------------------------------------------------------

TEST(PartFileClaims, TwoJobsForTheSameTargetEachEndWithTheirOwnBytes) {
    struct Case {
        const char* what;
        bool other_link;   // the second job's link is another file that also ends in file.bin
        bool first_child;  // the first job runs in a download child (another process)
    };
    const Case cases[] = {
        {"the same link added twice", false, false},
        {"two links ending in file.bin", true, false},
        {"the first writer is another process", false, true},
    };
    QTemporaryDir scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 size = 2'500'000;
        TestHttpServer a(size, 21), b(size, 22);
        a.faults().rate_bps = 2'000'000;  // the first job is still writing when the second starts
        b.faults().rate_bps = 2'000'000;
        QTemporaryDir dir;
        if (c.first_child) set_worker_executable_for_tests(QCoreApplication::applicationFilePath());
        AnyRunner first;
        const Job first_job = http_job(a.url("/one/file.bin"), dir.path(), 2, std::nullopt, {}, 1);
        if (c.first_child)
            first.child = std::make_unique<EngineRunner<IsolatedEngine>>(first_job);
        else
            first.http = std::make_unique<EngineRunner<HttpEngine>>(first_job);
        first.start();
        // The first job has settled its name and begun writing.
        const QString part = in(dir, "file.bin.part");
        for (int i = 0; i < 500 && QFileInfo(part).size() == 0; ++i) QThread::msleep(10);
        ASSERT_TRUE(QFile::exists(part));

        TestHttpServer& second_srv = c.other_link ? b : a;
        EngineRunner second(http_job(second_srv.url("/two/file.bin"), dir.path(), 2, std::nullopt, {}, 2));
        second.start();
        ASSERT_TRUE(first.wait());
        ASSERT_TRUE(second.wait(30000));
        const auto e1 = first.events(), e2 = second.events();
        ASSERT_EQ(e1.terminal, "done") << e1.detail.toStdString();
        ASSERT_EQ(e2.terminal, "done") << e2.detail.toStdString();
        EXPECT_EQ(QFileInfo(e1.detail).fileName(), "file.bin");
        EXPECT_EQ(QFileInfo(e2.detail).fileName(), "file (1).bin");
        EXPECT_EQ(e2.progress.front().filename.value_or(QString()), "file (1).bin");
        EXPECT_EQ(sha256_file(e1.detail), reference_sha(scratch, size, 21));
        EXPECT_EQ(sha256_file(e2.detail), reference_sha(scratch, size, c.other_link ? 22 : 21));
        // Nothing is left beside them but the finish records the manager removes: no partial
        // files, journals or claims.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                  (QStringList{"file (1).bin", "file (1).bin.part.meta", "file.bin", "file.bin.part.meta"}));
        EXPECT_TRUE(left_finish_record(e1.detail, 1, size));
        EXPECT_TRUE(left_finish_record(e2.detail, 2, size));
        set_worker_executable_for_tests(QString());
    }
}

// A file at the partial file's name that no journal or stream record of ours vouches for is
// someone else's (a finished download the server named "y.bin.part", a user's own file): it is
// neither resumed, resized nor renamed, and the download takes the next free name. One whose
// claim file a dead run left behind (killed before its first journal) is ours and is taken.
TEST(PartFileClaims, APartialFileNothingOfOursVouchesForIsLeftAlone) {
    const qint64 size = 1'500'000;
    struct Case {
        const char* what;
        bool single_stream;
        qint64 length;     // of the file at "y.bin.part"
        bool stale_claim;  // "y.bin.part.lock" lies beside it
        const char* ends_as;
    };
    const Case cases[] = {
        {"a finished file of the same size, segmented", false, size, false, "y (1).bin"},
        {"a user's file, single stream", true, 5000, false, "y (1).bin"},
        {"a dead run's partial file, segmented", false, size, true, "y.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHttpServer srv(size, 27);
        if (c.single_stream) srv.faults().advertise_ranges = false;
        QTemporaryDir dir;
        const QByteArray theirs(c.length, 'U');
        write_file(in(dir, "y.bin.part"), theirs);
        if (c.stale_claim) write_file(in(dir, "y.bin.part.lock"), "12345");
        EngineRunner r(http_job(srv.url("/y.bin"), dir.path(), 2));
        const auto ev = r.run();
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        EXPECT_EQ(ev.detail, in(dir, c.ends_as));
        std::int64_t bad = -1;
        EXPECT_TRUE(file_matches_pattern(ev.detail, size, 27, &bad)) << "first bad byte " << bad;
        if (!c.stale_claim) EXPECT_EQ(read_file(in(dir, "y.bin.part")), theirs);
        else EXPECT_FALSE(QFileInfo::exists(in(dir, "y.bin.part")));
    }
}

TEST(PartFileClaims, NamesOtherJobsHoldAreSkippedBeforeAnythingIsCreated) {
    // A stopped job holds file.bin (its partial file is on disk); a new job for the same link
    // must neither resume nor touch it.
    const qint64 size = 1'500'000;
    TestHttpServer srv(size, 23);
    QTemporaryDir dir;
    const QByteArray other_partial = pattern_bytes(0, 700'000, 23) + QByteArray(size - 700'000, '\0');
    write_file(in(dir, "file.bin.part"), other_partial);
    Journal j{srv.url("/file.bin"), size, plan_segment_list(size, 1)};
    j.segments[0].done = 700'000;
    write_file(in(dir, "file.bin.part.meta"), j.to_json());
    const QByteArray other_journal = read_file(in(dir, "file.bin.part.meta"));

    EngineRunner r(http_job(srv.url("/file.bin"), dir.path(), 2),
                   LaunchParams{.taken_names = QStringList{"file.bin", "unrelated.iso"}});
    const auto ev = r.run();
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
    EXPECT_EQ(ev.detail, in(dir, "file (1).bin"));
    EXPECT_TRUE(file_matches_pattern(ev.detail, size, 23));
    EXPECT_EQ(read_file(in(dir, "file.bin.part")), other_partial);
    EXPECT_EQ(read_file(in(dir, "file.bin.part.meta")), other_journal);
}

TEST(PartFileClaims, ClaimHoldsUntilReleasedAndANumberedNameIsFreeOfEverything) {
    QTemporaryDir dir;
    PartClaim a, b;
    ASSERT_TRUE(a.claim(in(dir, "x.bin.part")));
    EXPECT_FALSE(b.claim(in(dir, "x.bin.part")));
    // Taken numbered names: a finished file, a partial file without its final file, another job's.
    write_file(in(dir, "x (1).bin"), "done");
    write_file(in(dir, "x (2).bin.part"), "");
    const Target t = choose_target(dir.path(), "x.bin", 10, {"x (3).bin"}, b);
    EXPECT_EQ(t.path, in(dir, "x (4).bin"));
    EXPECT_FALSE(t.finished);
    EXPECT_TRUE(b.held());
    EXPECT_TRUE(QFile::exists(in(dir, "x (4).bin.part.lock")));
    a.release();
    EXPECT_FALSE(QFile::exists(in(dir, "x.bin.part.lock")));
    PartClaim c;
    EXPECT_TRUE(c.claim(in(dir, "x.bin.part")));
}

// The finish record written by a run that holds the claim: on POSIX the claim file itself
// becomes the record, so the record replaces what was at its name (a journal, or a link that is
// never followed), the claim's name is gone at once, and its release leaves the record. Where the
// claim cannot become the record, it is written beside it all the same.
TEST(PartFileClaims, AFinishRecordTakesTheJournalsPlaceAndOutlivesTheClaim) {
    QTemporaryDir dir;
    write_file(in(dir, "victim"), "keep");
    struct Case {
        const char* what;
        const char* at_record;  // what lies at the record's name before: "", a journal or a link
    } cases[] = {{"nothing there", ""}, {"a journal there", "journal"}, {"a link there", "link"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString final_path = in(dir, QStringLiteral("r%1.bin").arg(n++));
        const QString record = finish_record_path(final_path);
        const QByteArray before(c.at_record);
        if (before == "journal") write_file(record, R"({"url":"u","total":5,"segments":[]})");
        if (before == "link") {
#ifdef _WIN32
            continue;  // links need privileges there
#else
            ASSERT_TRUE(QFile::link(in(dir, "victim"), record));
#endif
        }
        PartClaim claim;
        ASSERT_TRUE(claim.claim(final_path + ".part"));
        const FinishRecord rec{7, 12345, final_path, QStringLiteral("Other"), QString()};
        ASSERT_TRUE(write_finish_record(record, rec, &claim));
        EXPECT_TRUE(claim.held());
        const auto read = read_finish_record(record);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->job, 7);
        EXPECT_EQ(read->total, 12345);
        EXPECT_EQ(read->file, final_path);
        EXPECT_EQ(read_file(record), rec.to_json());  // the whole file is the record, nothing after it
#ifndef _WIN32
        // The claim's name is free at once: a claim taken there meanwhile outlives this one.
        PartClaim next;
        ASSERT_TRUE(next.claim(final_path + ".part"));
        claim.release();
        EXPECT_TRUE(QFileInfo::exists(final_path + ".part.lock"));
        next.release();
#else
        claim.release();
#endif
        EXPECT_EQ(read_file(record), rec.to_json());
        EXPECT_FALSE(QFileInfo(record).isSymLink());
        EXPECT_FALSE(QFileInfo::exists(final_path + ".part.lock"));
        EXPECT_FALSE(QFileInfo::exists(record + ".tmp"));
        EXPECT_EQ(read_file(in(dir, "victim")), "keep");
    }
}

#ifndef _WIN32
TEST(PartFileClaims, AnotherProcesssClaimHoldsUntilItEndsAndALinkIsNeverFollowed) {
    QTemporaryDir dir;
    const QString part = in(dir, "y.bin.part");
    // Another process holds the lock file the way a running download does (flock(1) takes the
    // same lock; -o keeps it from the command it runs); once it is killed, its claim is gone
    // although its file is still there.
    QProcess holder;
    holder.start(QStringLiteral("flock"),
                 {QStringLiteral("-n"), QStringLiteral("-o"), part + QStringLiteral(".lock"), QStringLiteral("cat")});
    ASSERT_TRUE(holder.waitForStarted(5000));
    PartClaim c;
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        QThread::msleep(10);
        refused = QFile::exists(part + QStringLiteral(".lock")) && !c.claim(part);
        if (!refused) c.release();
    }
    ASSERT_TRUE(refused);
    EXPECT_FALSE(c.held());
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(5000));
    holder.closeWriteChannel();  // the command it ran (cat) ends with its input
    EXPECT_TRUE(QFile::exists(part + QStringLiteral(".lock")));
    ASSERT_TRUE(c.claim(part));
    EXPECT_EQ(read_file(part + QStringLiteral(".lock")).trimmed(),
              QByteArray::number(QCoreApplication::applicationPid()));
    c.release();
    EXPECT_FALSE(QFile::exists(part + QStringLiteral(".lock")));
    // A claim file left with longer text holds only the new holder's number afterwards.
    write_file(part + QStringLiteral(".lock"), "left by a run long gone, longer than any process number\n");
    ASSERT_TRUE(c.claim(part));
    EXPECT_EQ(read_file(part + QStringLiteral(".lock")),
              QByteArray::number(QCoreApplication::applicationPid()) + '\n');
    c.release();

    // A link planted at the lock file's name is neither followed nor written through.
    write_file(in(dir, "target"), "keep");
    ASSERT_TRUE(QFile::link(in(dir, "target"), in(dir, "z.bin.part.lock")));
    PartClaim d;
    EXPECT_FALSE(d.claim(in(dir, "z.bin.part")));
    EXPECT_EQ(read_file(in(dir, "target")), "keep");
}
#endif

// ---- a finished file whose journal was left behind ------------------------------------------

TEST(FinishedFileRecognition, LeftoverJournalOfACompleteTransferEndsDoneWithoutFetching) {
    const qint64 size = 2'200'000;
    struct Case {
        const char* what;
        qint64 file_len;  // length of the finished file on disk
        bool journal_all_done;
        bool recognised;
    };
    const Case cases[] = {
        {"complete file, journal of a finished transfer", size, true, true},
        {"journal still shows missing bytes", size, false, false},
        {"file of another length", size - 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHttpServer srv(size, 24);
        QTemporaryDir dir;
        ASSERT_TRUE(write_pattern_file(in(dir, "f.bin"), c.file_len, 24));
        Journal j{srv.url("/f.bin"), size, plan_segment_list(size, 2)};
        for (Segment& g : j.segments) g.done = g.end - g.start + 1;
        if (!c.journal_all_done) j.segments.back().done = 10;
        write_file(in(dir, "f.bin.part.meta"), j.to_json());
        const QByteArray before = read_file(in(dir, "f.bin"));

        EngineRunner r(http_job(srv.url("/f.bin"), dir.path(), 2, QStringLiteral("f.bin")));
        const auto ev = r.run();
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        if (c.recognised) {
            EXPECT_EQ(ev.detail, in(dir, "f.bin"));
            EXPECT_EQ(ranged_gets(srv), 0u);
            EXPECT_EQ(srv.bytes_sent(), 0);
            EXPECT_TRUE(left_finish_record(in(dir, "f.bin"), 42, size));
            EXPECT_FALSE(QFile::exists(in(dir, "f (1).bin")));
            EXPECT_DOUBLE_EQ(ev.progress.back().progress.value_or(0.0), 100.0);
        } else {
            // Not provably this download: the file stays as it was, the download goes beside it.
            EXPECT_EQ(ev.detail, in(dir, "f (1).bin"));
            EXPECT_TRUE(file_matches_pattern(ev.detail, size, 24));
        }
        EXPECT_EQ(read_file(in(dir, "f.bin")), before);
    }
}

// ---- links planted at the engine's own names --------------------------------------------------

TEST(PlantedLinks, NeverWrittenThroughAndReplacedByTheEnginesOwnFiles) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need privileges on Windows";
#else
    const qint64 size = 2'200'000;
    struct Case {
        const char* what;
        const char* link;   // the name planted as a link
        qint64 victim_len;  // length of the file it points to
        bool journal;       // a valid journal for a partial file of full length sits beside it
        bool single_stream;
    };
    const Case cases[] = {
        {"partial file is a link", "f.bin.part", 100, false, false},
        {"partial file is a link to a file of the full length, with a journal", "f.bin.part", size, true, false},
        {"journal's temporary file is a link", "f.bin.part.meta.tmp", 100, false, false},
        {"partial file is a link, single stream", "f.bin.part", 100, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHttpServer srv(size, 25);
        if (c.single_stream) srv.faults().advertise_ranges = false;
        QTemporaryDir dir, elsewhere;
        const QString victim = in(elsewhere, "precious.txt");
        const QByteArray precious = QByteArray(c.victim_len, 'P');
        write_file(victim, precious);
        ASSERT_TRUE(QFile::link(victim, in(dir, c.link)));
        if (c.journal) {
            Journal j{srv.url("/f.bin"), size, plan_segment_list(size, 1)};
            j.segments[0].done = 1'048'576;
            write_file(in(dir, "f.bin.part.meta"), j.to_json());
        }
        EngineRunner r(http_job(srv.url("/f.bin"), dir.path(), 2));
        const auto ev = r.run();
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        EXPECT_EQ(ev.detail, in(dir, "f.bin"));
        EXPECT_FALSE(QFileInfo(ev.detail).isSymLink());
        EXPECT_TRUE(file_matches_pattern(ev.detail, size, 25));
        EXPECT_EQ(read_file(victim), precious);
    }
#endif
}

// A partial file that is a hard link to another file is treated as a planted link: never
// written through, never resumed, replaced by a file of the engine's own.
TEST(PlantedLinks, AHardLinkedPartialFileIsNeverWrittenThroughNorResumed) {
#ifdef _WIN32
    GTEST_SKIP() << "hard links are made with POSIX calls here";
#else
    const qint64 size = 2'200'000;
    for (const bool single_stream : {false, true}) {
        SCOPED_TRACE(single_stream ? "single stream" : "segmented, with a journal for a full-length file");
        TestHttpServer srv(size, 26);
        if (single_stream) srv.faults().advertise_ranges = false;
        QTemporaryDir dir, elsewhere;
        const QString victim = in(elsewhere, "precious.bin");
        const QByteArray precious(single_stream ? 100'000 : size, 'P');
        write_file(victim, precious);
        ASSERT_EQ(::link(QFile::encodeName(victim).constData(), QFile::encodeName(in(dir, "f.bin.part")).constData()),
                  0);
        if (!single_stream) {
            Journal j{srv.url("/f.bin"), size, plan_segment_list(size, 1)};
            j.segments[0].done = 1'048'576;
            write_file(in(dir, "f.bin.part.meta"), j.to_json());
        }
        EngineRunner r(http_job(srv.url("/f.bin"), dir.path(), 2));
        const auto ev = r.run();
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        std::int64_t bad = -1;
        EXPECT_TRUE(file_matches_pattern(ev.detail, size, 26, &bad)) << "first bad byte " << bad;
        EXPECT_EQ(read_file(victim), precious);
    }
#endif
}

// ---- bounds on what a journal or a server claims ------------------------------------------------

TEST(Bounds, SegmentPlanHoldsForAnySize) {
    const qint64 max = std::numeric_limits<qint64>::max();
    for (const qint64 total : {max, max - 1, (qint64{1} << 62) + 3, qint64{1} << 40, qint64{3'000'000}}) {
        SCOPED_TRACE(total);
        for (int conns : {1, 8, 32}) {
            const auto plan = plan_segment_list(total, conns);
            ASSERT_FALSE(plan.empty());
            EXPECT_LE(plan.size(), most_segments(total));
            EXPECT_LE(plan.size(), 64u);
            qint64 expect = 0;
            for (const Segment& g : plan) {
                EXPECT_EQ(g.start, expect);
                EXPECT_GE(g.end, g.start);
                expect = g.end + 1;
                if (g.end == total - 1) break;
            }
            EXPECT_EQ(plan.back().end, total - 1);
        }
    }
    EXPECT_EQ(most_segments(500'000), 1u);
    EXPECT_EQ(most_segments(3'000'000), 3u);
    EXPECT_EQ(most_segments(qint64{50} * 1048576), 32u);
    EXPECT_EQ(most_segments(qint64{1} << 30), 64u);
}

TEST(Bounds, JournalClaimingMoreSegmentsThanAnyPlanIsPlannedAnew) {
    struct Case {
        const char* what;
        qint64 total;
        qint64 segment_bytes;
    };
    const Case cases[] = {
        {"a thousand small segments", 2'200'000, 2'200},
        {"a million one-byte segments (a 40 MB journal)", 1'000'000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHttpServer srv(c.total, 26);
        QTemporaryDir dir;
        Journal j{srv.url("/f.bin"), c.total, {}};
        for (qint64 off = 0; off < c.total; off += c.segment_bytes)
            j.segments.push_back(Segment{off, std::min(c.total, off + c.segment_bytes) - 1, 0});
        const bool contiguous = j.segments.back().end == c.total - 1;
        ASSERT_TRUE(contiguous);
        write_file(in(dir, "f.bin.part.meta"), j.to_json());
        write_file(in(dir, "f.bin.part"), QByteArray(c.total, '\0'));
        EngineRunner r(http_job(srv.url("/f.bin"), dir.path(), 4));
        const auto ev = r.run(20000);
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        EXPECT_TRUE(file_matches_pattern(ev.detail, c.total, 26));
        const size_t plan = plan_segment_list(c.total, 4).size();
        EXPECT_EQ(ranged_gets(srv), plan);
        for (const ProgressEvent& p : ev.progress) EXPECT_LE(segment_count(p), plan);
    }
}

// A journal is read only from a regular file of at most MAX_JOURNAL_BYTES at its own name: a
// link to a good journal, a folder, a FIFO (whose open would wait for a writer) or a longer
// file is no journal.
TEST(Bounds, JournalIsReadOnlyFromASmallRegularFile) {
    QTemporaryDir dir;
    const Journal j{QStringLiteral("http://127.0.0.1/f.bin"), 100, plan_segment_list(100, 1)};
    const QString good = in(dir, "good.meta");
    write_file(good, j.to_json());
    const auto read = read_journal_file(good);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->total, 100);
    QByteArray padded = j.to_json();
    padded.append(QByteArray(MAX_JOURNAL_BYTES - padded.size(), ' '));
    write_file(in(dir, "at-bound.meta"), padded);
    EXPECT_TRUE(read_journal_file(in(dir, "at-bound.meta")));
    padded.append(' ');
    write_file(in(dir, "over-bound.meta"), padded);
    EXPECT_FALSE(read_journal_file(in(dir, "over-bound.meta")));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.meta")));
    EXPECT_FALSE(read_journal_file(in(dir, "folder.meta")));
    EXPECT_FALSE(read_journal_file(in(dir, "missing.meta")));
#ifndef _WIN32
    ASSERT_TRUE(QFile::link(good, in(dir, "link.meta")));
    EXPECT_FALSE(read_journal_file(in(dir, "link.meta")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(in(dir, "fifo.meta")).constData(), 0600), 0);
    EXPECT_FALSE(read_journal_file(in(dir, "fifo.meta")));
#endif
}

TEST(Bounds, SizeNoFileCanHoldIsRefusedBeforeAnythingIsCreated) {
    TestHttpServer srv(std::numeric_limits<qint64>::max() - 807);  // 9223372036854775000 bytes
    QTemporaryDir dir;
    EngineRunner r(http_job(srv.url("/huge.bin"), dir.path(), 8));
    const auto ev = r.run(10000);
    ASSERT_EQ(ev.terminal, "error");
    EXPECT_TRUE(ev.detail.startsWith("RuntimeError: The server reports a size of 9223372036854775000 bytes"))
        << ev.detail.toStdString();
    EXPECT_EQ(ranged_gets(srv), 0u);
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

// ---- writes sent to the disk early ----------------------------------------------------------

// Two handles write one file the way two connections do: runs of consecutive pieces of odd
// sizes, jumps to other offsets, a run continued after a jump, a piece written again (a retry),
// an unaligned tail. Starting the write-back (every 3 pieces, every piece, never) must leave
// exactly the bytes written, read through the file system after the flush and after closing.
TEST(PartFileWriteBack, EveryByteLandsWhereItWasWrittenWhateverTheWriteBackStep) {
    constexpr qint64 total = 3 * 1048576 + 123;
    for (const long long step : {3 * 10007LL, 1LL, 0LL}) {
        SCOPED_TRACE(step);
        QTemporaryDir dir;
        const QString path = in(dir, "f.part");
        QByteArray expected(total, '\0');
        platform::PartFile a, b;
        ASSERT_TRUE(a.open(path, true)) << a.error().toStdString();
        ASSERT_TRUE(a.allocate(total) && a.resize(total)) << a.error().toStdString();
        ASSERT_TRUE(b.open(path, false)) << b.error().toStdString();
        a.write_back_every(step);
        b.write_back_every(step);
        std::uint32_t seed = 7;
        auto put = [&](platform::PartFile& f, qint64 offset, qint64 n) {
            QByteArray piece(n, '\0');
            for (char& c : piece) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
            ASSERT_TRUE(f.write_at(offset, piece.constData(), n)) << f.error().toStdString();
            expected.replace(offset, n, piece);
        };
        for (qint64 off = 0; off < 200000; off += 10007) put(a, off, 10007);         // a run from 0
        for (qint64 off = 2097157; off < 2400000; off += 65536) put(b, off, 65536);  // another, unaligned
        put(a, 200140, 4096);                                                        // the first run goes on
        put(b, 1048576, 262144);                                                     // b jumps back
        put(a, 30000, 5000);                                                         // a retry over written bytes
        put(b, total - 777, 777);                                                    // the tail
        ASSERT_TRUE(a.sync_data() && b.sync_data()) << a.error().toStdString() << b.error().toStdString();
        EXPECT_TRUE(read_file(path) == expected);
        a.close();
        b.close();
        EXPECT_TRUE(read_file(path) == expected);
    }
}
