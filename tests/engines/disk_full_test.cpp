// A download into a folder whose disk fills up: on small real file systems (a tmpfs, and an ext2
// image, which cannot reserve space, so writes are what fail), mounted in a private mount
// namespace of this test process.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "engines/engine_runner.h"
#include "engines/part_target.h"
#include "support/qt_printers.h"
#include "support/test_http_server.h"

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

using namespace tolv;
using namespace tolv::test;

namespace {

QString disk_full_text(const QString& folder) {
    return QStringLiteral("Not enough disk space in %1 \u2014 free some space, then resume the download.").arg(folder);
}

class DiskFull : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
#ifdef __linux__
        if (geteuid() != 0) {
            why_ = "needs root to mount small file systems in a private mount namespace";
            return;
        }
        // Everything this process mounts from here on is seen by it (and its threads) alone.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        ready_ = true;
#else
        why_ = "mounts a small file system (Linux only)";
#endif
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << why_;
        ASSERT_TRUE(scratch_.isValid());
        mnt_ = scratch_.filePath("mnt");
        ASSERT_TRUE(QDir().mkpath(mnt_));
    }
    void TearDown() override {
#ifdef __linux__
        if (mounted_) umount2(QFile::encodeName(mnt_).constData(), MNT_DETACH);
#endif
    }

    bool mount_tmpfs([[maybe_unused]] const char* size) {
#ifdef __linux__
        const std::string opts = std::string("size=") + size;
        mounted_ = mount("tmpfs", QFile::encodeName(mnt_).constData(), "tmpfs", 0, opts.c_str()) == 0;
#endif
        return mounted_;
    }
    bool grow_tmpfs([[maybe_unused]] const char* size) {
#ifdef __linux__
        const std::string opts = std::string("size=") + size;
        return mount("tmpfs", QFile::encodeName(mnt_).constData(), "tmpfs", MS_REMOUNT, opts.c_str()) == 0;
#else
        return false;
#endif
    }
    // An ext2 file system of `mib` MiB from an image file, through a loop device.
    QString mount_ext2(int mib) {
        const QString mkfs = QStandardPaths::findExecutable("mkfs.ext2", {"/usr/sbin", "/sbin"});
        if (mkfs.isEmpty()) return "mkfs.ext2 is missing";
        const QString image = scratch_.filePath("disk.img");
        QFile img(image);
        if (!img.open(QIODevice::WriteOnly) || !img.resize(qint64(mib) * 1048576)) return "cannot make the image";
        img.close();
        if (QProcess::execute(mkfs, {"-q", "-F", image}) != 0) return "mkfs.ext2 failed";
        if (QProcess::execute("mount", {"-o", "loop", image, mnt_}) != 0) return "no loop device to mount the image";
        mounted_ = true;
        return {};
    }

    QString reference(qint64 size, std::uint32_t seed) {
        const QString ref = scratch_.filePath("reference");
        EXPECT_TRUE(write_pattern_file(ref, size, seed));
        return sha256_file(ref);
    }

    static inline bool ready_ = false;
    static inline std::string why_;
    QTemporaryDir scratch_;
    QString mnt_;
    bool mounted_ = false;
};

// Bytes the ranged requests since the last clear_requests() asked for ("bytes=a-b" or "bytes=a-").
qint64 asked_bytes(const TestHttpServer& srv) {
    qint64 n = 0;
    for (const auto& r : srv.requests()) {
        std::int64_t a = 0, b = 0;
        if (r.method == "GET" && parse_range(r.range, srv.size(), a, b)) n += b - a + 1;
    }
    return n;
}

// The byte intervals (first, last) the ranged GETs since the last clear_requests() asked for,
// merged. A split asks again for the tail of a range whose connection then stops short of it,
// so the asked ranges may overlap; their union is what was fetched.
std::vector<std::pair<qint64, qint64>> asked_union(const TestHttpServer& srv) {
    std::vector<std::pair<qint64, qint64>> asked;
    for (const auto& r : srv.requests()) {
        std::int64_t a = 0, b = 0;
        if (r.method == "GET" && parse_range(r.range, srv.size(), a, b)) asked.emplace_back(a, b);
    }
    std::sort(asked.begin(), asked.end());
    std::vector<std::pair<qint64, qint64>> merged;
    for (const auto& [a, b] : asked) {
        if (!merged.empty() && a <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, b);
        else
            merged.emplace_back(a, b);
    }
    return merged;
}

// What the journal does not vouch for, as merged intervals: each segment's bytes after its done part.
std::vector<std::pair<qint64, qint64>> missing_from(const Journal& journal) {
    std::vector<std::pair<qint64, qint64>> gaps;
    std::vector<Segment> segs = journal.segments;
    std::sort(segs.begin(), segs.end(), [](const Segment& x, const Segment& y) { return x.start < y.start; });
    for (const Segment& g : segs) {
        if (g.finished()) continue;
        if (!gaps.empty() && g.next() <= gaps.back().second + 1)
            gaps.back().second = std::max(gaps.back().second, g.end);
        else
            gaps.emplace_back(g.next(), g.end);
    }
    return gaps;
}

struct Timed {
    EngineEvents ev;
    double seconds = 0;
};

Timed run_engine(const Job& job, int ms = 30000) {
    EngineRunner r(job);
    const auto t0 = std::chrono::steady_clock::now();
    r.start();
    r.wait(ms);
    return {r.events(), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
}

}  // namespace

TEST_F(DiskFull, ReservationFailsAtOnceAndTheDownloadStartsWhenThereIsRoom) {
    ASSERT_TRUE(mount_tmpfs("4m"));
    const qint64 size = 6 * 1048576;
    TestHttpServer srv(size, 41);
    const Timed first = run_engine(http_job(srv.url("/big.bin"), mnt_, 4));
    ASSERT_EQ(first.ev.terminal, "error");
    EXPECT_EQ(first.ev.detail, disk_full_text(mnt_));
    EXPECT_LT(first.seconds, 3.0);
    EXPECT_EQ(srv.bytes_sent(), 0);
    // Nothing was fetched, so nothing holds the space the user is asked to free.
    EXPECT_FALSE(QFile::exists(mnt_ + "/big.bin.part"));

    ASSERT_TRUE(grow_tmpfs("32m"));
    const Timed second = run_engine(http_job(srv.url("/big.bin"), mnt_, 4));
    ASSERT_EQ(second.ev.terminal, "done") << second.ev.detail.toStdString();
    EXPECT_EQ(second.ev.detail, mnt_ + "/big.bin");
    EXPECT_EQ(sha256_file(second.ev.detail), reference(size, 41));
}

TEST_F(DiskFull, FailedWriteEndsEveryConnectionAtOnceKeepsTheJournalAndResumesAfterSpaceIsFreed) {
    if (const QString why = mount_ext2(16); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
    // Ballast takes half the disk; the download does not fit beside it.
    const QString ballast = mnt_ + "/ballast";
    ASSERT_TRUE(write_pattern_file(ballast, 8 * 1048576, 7));
    const qint64 size = 10 * 1048576;
    TestHttpServer srv(size, 42);
    const Timed first = run_engine(http_job(srv.url("/big.bin"), mnt_, 4));
    ASSERT_EQ(first.ev.terminal, "error");
    EXPECT_EQ(first.ev.detail, disk_full_text(mnt_));
    EXPECT_LT(first.seconds, 5.0);  // no retries: each would wait 0.5 to 2.5 seconds
    const auto journal = read_journal_file(mnt_ + "/big.bin.part.meta");
    ASSERT_TRUE(journal.has_value());
    qint64 kept = 0;
    for (const Segment& g : journal->segments) kept += g.done;
    EXPECT_GT(kept, 0);

    ASSERT_TRUE(QFile::remove(ballast));
    srv.clear_requests();
    const Timed second = run_engine(http_job(srv.url("/big.bin"), mnt_, 4));
    ASSERT_EQ(second.ev.terminal, "done") << second.ev.detail.toStdString();
    EXPECT_EQ(sha256_file(second.ev.detail), reference(size, 42));
    // Exactly what the journal did not vouch for was asked again, nothing it kept.
    EXPECT_EQ(asked_union(srv), missing_from(*journal));
}

TEST_F(DiskFull, AMemoryFolderThatFillsUpMidTransferEndsLikeAFullDiskAndResumes) {
    // A tmpfs reserves nothing up front: the download starts with room for it, then another
    // file takes that room. There the connections copy into a mapping of the partial file or
    // write a piece through the file when it is their turn (one connection always has it), so
    // a page that cannot be had must end the transfer as a full disk, not the process, either way.
    ASSERT_TRUE(mount_tmpfs("12m"));
    const qint64 size = 10 * 1048576;
    TestHttpServer srv(size, 44);
    for (const int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        srv.faults().rate_bps = 1'000'000;  // per connection
        EngineRunner first(http_job(srv.url("/mem.bin"), mnt_, connections));
        first.start();
        ASSERT_TRUE(first.wait_for([](const EngineEvents& e) { return !e.progress.empty(); }, 5000));
        const QString ballast = mnt_ + "/ballast";
        ASSERT_TRUE(write_pattern_file(ballast, 6 * 1048576, 8));
        srv.faults().rate_bps = 0;
        ASSERT_TRUE(first.wait(15000));
        ASSERT_EQ(first.events().terminal, "error");
        EXPECT_EQ(first.events().detail, disk_full_text(mnt_));
        const auto journal = read_journal_file(mnt_ + "/mem.bin.part.meta");
        ASSERT_TRUE(journal.has_value());
        qint64 kept = 0;
        for (const Segment& g : journal->segments) kept += g.done;
        EXPECT_GT(kept, 0);
        EXPECT_LT(kept, size);

        ASSERT_TRUE(QFile::remove(ballast));
        srv.clear_requests();
        const Timed second = run_engine(http_job(srv.url("/mem.bin"), mnt_, connections));
        ASSERT_EQ(second.ev.terminal, "done") << second.ev.detail.toStdString();
        EXPECT_EQ(sha256_file(second.ev.detail), reference(size, 44));
        // Exactly what the journal did not vouch for was asked again, nothing it kept.
        EXPECT_EQ(asked_union(srv), missing_from(*journal));
        ASSERT_TRUE(QFile::remove(second.ev.detail));
    }
}

TEST_F(DiskFull, SingleStreamFailsAtOnceAndContinuesFromThePartialFile) {
    ASSERT_TRUE(mount_tmpfs("2m"));
    const qint64 size = 3 * 1048576;
    TestHttpServer srv(size, 43);
    srv.faults().advertise_ranges = false;  // one stream, which still may continue with a range
    const Timed first = run_engine(http_job(srv.url("/one.bin"), mnt_, 4));
    ASSERT_EQ(first.ev.terminal, "error");
    EXPECT_EQ(first.ev.detail, disk_full_text(mnt_));
    EXPECT_LT(first.seconds, 3.0);  // no retries: they would wait 1 to 5 seconds each
    const qint64 held = QFileInfo(mnt_ + "/one.bin.part").size();
    EXPECT_GT(held, 0);

    ASSERT_TRUE(grow_tmpfs("16m"));
    srv.clear_requests();
    const Timed second = run_engine(http_job(srv.url("/one.bin"), mnt_, 4));
    ASSERT_EQ(second.ev.terminal, "done") << second.ev.detail.toStdString();
    EXPECT_EQ(sha256_file(second.ev.detail), reference(size, 43));
    // Continued after what was written; without a validator the last 64 KiB held come again
    // to show the server's file is still the one they came from.
    EXPECT_EQ(asked_bytes(srv), size - held + 65536);
}
