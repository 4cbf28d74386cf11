#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "core/job.h"
#include "engines/http_engine.h"
#include "engines/isolation/children.h"
#include "support/test_http_server.h"
#include "support/test_jobs.h"
#include "support/test_process.h"

using namespace tolv;
using namespace tolv::test;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

namespace {

// A download child of this very test program, fed through its standard input.
class Child {
  public:
    explicit Child(const QByteArray& first_line) {
        proc_.setProcessChannelMode(QProcess::SeparateChannels);
        proc_.setStandardErrorFile(QProcess::nullDevice());
        proc_.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--tolv-download")});
        started_ = proc_.waitForStarted(5000);
        if (started_) send(first_line);
    }
    ~Child() {
        if (proc_.state() != QProcess::NotRunning) {
            proc_.kill();
            proc_.waitForFinished(3000);
        }
    }
    bool started() const { return started_; }
    QProcess& proc() { return proc_; }
    void send(const QByteArray& line) {
        proc_.write(line + "\n");
        proc_.waitForBytesWritten(1000);
    }

    // Reads until an event satisfies `pred` (returns it) or `ms` pass (returns null).
    template <class Pred>
    ojson next_event(Pred pred, int ms = 15000) {
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + ms;
        while (QDateTime::currentMSecsSinceEpoch() < deadline) {
            while (proc_.canReadLine()) {
                const QByteArray line = proc_.readLine();
                raw_ += line;
                const int at = line.indexOf(MARKER);
                if (at < 0) continue;
                auto ev = ojson::parse(line.mid(at + static_cast<int>(strlen(MARKER))).toStdString(), nullptr, false);
                if (ev.is_discarded()) continue;
                events_.push_back(ev);
                if (pred(ev)) return ev;
            }
            if (proc_.state() == QProcess::NotRunning && !proc_.canReadLine()) {
                proc_.waitForReadyRead(10);
                if (!proc_.canReadLine()) break;
            }
            proc_.waitForReadyRead(50);
        }
        return nullptr;
    }
    ojson final_event(int ms = 15000) {
        return next_event(
            [](const ojson& e) {
                const std::string t = e.value("t", "");
                return t != "progress" && t != "log";
            },
            ms);
    }
    const std::vector<ojson>& events() const { return events_; }
    const QByteArray& raw() const { return raw_; }

  private:
    QProcess proc_;
    bool started_ = false;
    std::vector<ojson> events_;
    QByteArray raw_;
};

QByteArray job_line(const QString& url, const QString& dir, int connections) {
    const Job j = test::http_job(url, dir, connections, std::nullopt, {}, 5);
    return QByteArray::fromStdString(j.to_json().dump());
}

bool is_progress(const ojson& e) {
    return e.value("t", "") == "progress";
}

}  // namespace

TEST(DownloadChild, UnreadableJobLineExitsWithCodeOneAndPrintsNothing) {
    for (const char* line : {"{not json", "[1, 2]"}) {
        Child c(line);
        ASSERT_TRUE(c.started());
        ASSERT_TRUE(c.proc().waitForFinished(10000));
        EXPECT_EQ(c.proc().exitCode(), 1) << line;
        EXPECT_TRUE(c.proc().readAllStandardOutput().isEmpty()) << line;
    }
}

TEST(DownloadChild, RunsTheJobAndPrintsOneEventPerLine) {
    TestHttpServer srv(3'000'000);
    srv.faults().rate_bps = 2'500'000;
    QTemporaryDir dir;
    Child c(job_line(srv.url("/c/file.bin"), dir.path(), 3));
    ASSERT_TRUE(c.started());
    const ojson fin = c.final_event();
    ASSERT_FALSE(fin.is_null()) << c.raw().toStdString();
    EXPECT_EQ(fin, (ojson{{"t", "done"}, {"path", QDir(dir.path()).filePath("file.bin").toStdString()}}));
    // By its final event the run has let go of everything (the parent may start the job's next
    // run at once): no claim or partial file is left beside the file, only its finish record.
    EXPECT_FALSE(QFileInfo::exists(QDir(dir.path()).filePath("file.bin.part.lock")));
    EXPECT_TRUE(left_finish_record(QDir(dir.path()).filePath("file.bin"), 5, 3'000'000));
    ASSERT_TRUE(c.proc().waitForFinished(5000));
    EXPECT_EQ(c.proc().exitCode(), 0);
    EXPECT_TRUE(file_matches_pattern(QDir(dir.path()).filePath("file.bin"), srv.size()));

    std::vector<ojson> progress, logs;
    for (const ojson& e : c.events()) (is_progress(e) ? progress : logs).push_back(e);
    ASSERT_GE(progress.size(), 2u);
    const ojson& first = progress.front();
    EXPECT_EQ(first["payload"]["filename"], "file.bin");
    EXPECT_EQ(first["payload"]["total_bytes"], 3'000'000);
    // The engine's log records travel as events too: the child has no log file.
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        ojson{{"t", "log"},
                              {"level", "INFO"},
                              {"logger", "tolv.http"},
                              {"msg", "http start job 5 -> file.bin (3000000, ranges=true)"}}),
              logs.end())
        << c.raw().toStdString();
    const ojson& mid = progress[1];
    EXPECT_TRUE(mid["payload"]["segments"].is_array());
    EXPECT_TRUE(mid["payload"]["downloaded_bytes"].is_number_integer());
    EXPECT_TRUE(mid["payload"]["progress"].is_number_float());
    // Every line of the output is an event line.
    for (const QByteArray& line : c.raw().split('\n'))
        if (!line.isEmpty()) {
            EXPECT_TRUE(line.startsWith(MARKER)) << line.toStdString();
        }
}

TEST(DownloadChild, ControlLinesPauseResumeAndStop) {
    TestHttpServer srv(6'000'000);
    srv.faults().rate_bps = 1'000'000;
    QTemporaryDir dir;
    Child c(job_line(srv.url("/p.bin"), dir.path(), 2));
    ASSERT_TRUE(c.started());
    ASSERT_FALSE(
        c.next_event([](const ojson& e) { return is_progress(e) && e["payload"].contains("speed_bps"); }).is_null());
    c.send("pause");
    auto idle = [](const ojson& e) { return is_progress(e) && e["payload"].value("speed_bps", -1) == 0; };
    ASSERT_FALSE(c.next_event(idle, 5000).is_null());
    ASSERT_FALSE(c.next_event(idle, 5000).is_null());  // still reporting while paused
    c.send("  resume  ");
    ASSERT_FALSE(
        c.next_event([](const ojson& e) { return is_progress(e) && e["payload"].value("speed_bps", 0) > 0; }, 5000)
            .is_null());
    c.send("bogus");
    c.send("stop");
    const ojson fin = c.final_event(5000);
    EXPECT_EQ(fin, (ojson{{"t", "stopped"}}));
    ASSERT_TRUE(c.proc().waitForFinished(5000));
    EXPECT_EQ(c.proc().exitCode(), 0);
    EXPECT_TRUE(QFile::exists(QDir(dir.path()).filePath("p.bin.part.meta")));
}

TEST(DownloadChild, EndOfInputStopsTheEngineAndSavesTheJournal) {
    TestHttpServer srv(6'000'000);
    srv.faults().rate_bps = 1'000'000;
    QTemporaryDir dir;
    Child c(job_line(srv.url("/o.bin"), dir.path(), 2));
    ASSERT_TRUE(c.started());
    ASSERT_FALSE(
        c.next_event([](const ojson& e) { return is_progress(e) && e["payload"].contains("segments"); }).is_null());
    c.proc().closeWriteChannel();  // the parent is gone
    EXPECT_EQ(c.final_event(5000), (ojson{{"t", "stopped"}}));
    ASSERT_TRUE(c.proc().waitForFinished(5000));
    const QString meta = QDir(dir.path()).filePath("o.bin.part.meta");
    QFile f(meta);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const auto j = Journal::parse(f.readAll());
    ASSERT_TRUE(j);
    qint64 kept = 0;
    for (const auto& g : j->segments) kept += g.done;
    EXPECT_GT(kept, 0);
    // Nothing writes after the child has ended.
    const qint64 sent = srv.bytes_sent();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(srv.bytes_sent() - sent, 2 * 65536);
}

TEST(DownloadChild, ControlInputThatArrivesWithTheJobLineIsObeyed) {
    // The parent may write a command right behind the job line (a pause given before the child
    // ran), or close its end at once; either way both reach the child in one read.
    struct Case {
        const char* what;
        QByteArray after_job;  // sent in the same write as the job line
        bool close_input;
    };
    for (const Case& k : {Case{"stop in the same write", "\nstop", false},
                          Case{"input closed right after the job line", "", true}}) {
        TestHttpServer srv(6'000'000);
        srv.faults().rate_bps = 500'000;
        QTemporaryDir dir;
        Child c(job_line(srv.url("/w.bin"), dir.path(), 2) + k.after_job);
        ASSERT_TRUE(c.started()) << k.what;
        if (k.close_input) c.proc().closeWriteChannel();
        EXPECT_EQ(c.final_event(10000), (ojson{{"t", "stopped"}})) << k.what << c.raw().toStdString();
        ASSERT_TRUE(c.proc().waitForFinished(5000)) << k.what;
        EXPECT_EQ(c.proc().exitCode(), 0) << k.what;
    }
}

// The kill tests run in the usual temporary folder and in one in memory (a tmpfs), where the
// connections copy into a mapping of the partial file instead of writing it.
class KilledChild : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        const QString base = GetParam();
        if (!base.isEmpty() && !QFileInfo(base).isDir()) GTEST_SKIP() << base.toStdString() << " is missing";
        dir_.emplace(base.isEmpty() ? QDir::tempPath() + "/tolv-XXXXXX" : base + "/tolv-XXXXXX");
        ASSERT_TRUE(dir_->isValid());
    }
    std::optional<QTemporaryDir> dir_;
};

INSTANTIATE_TEST_SUITE_P(Folders, KilledChild, ::testing::Values("", "/dev/shm"),
                         [](const ::testing::TestParamInfo<const char*>& folder) {
                             return std::string(*folder.param ? "InMemory" : "OnDisk");
                         });

TEST_P(KilledChild, MidTransferThenResumedGivesTheSameFile) {
    const qint64 size = 9 * 1048576;
    TestHttpServer srv(size, 3);
    srv.faults().rate_bps = 1'500'000;
    QTemporaryDir& dir = *dir_;
    QTemporaryDir src;
    ASSERT_TRUE(write_pattern_file(QDir(src.path()).filePath("orig.bin"), size, 3));
    {
        Child c(job_line(srv.url("/k.bin"), dir.path(), 3));
        ASSERT_TRUE(c.started());
        // Wait past the first journal save, then kill without warning.
        ASSERT_FALSE(c.next_event([n = 0](const ojson& e) mutable { return is_progress(e) && ++n >= 4; }).is_null());
        tolv::test::kill_process(c.proc().processId());
        ASSERT_TRUE(c.proc().waitForFinished(5000));
    }
    ASSERT_TRUE(QFile::exists(QDir(dir.path()).filePath("k.bin.part.meta")));
    srv.faults().rate_bps = 0;
    const qint64 before = srv.bytes_sent();
    Child again(job_line(srv.url("/k.bin"), dir.path(), 3));
    ASSERT_TRUE(again.started());
    const ojson fin = again.final_event();
    ASSERT_EQ(fin.value("t", ""), "done") << again.raw().toStdString();
    EXPECT_EQ(sha256_file(QDir(dir.path()).filePath("k.bin")), sha256_file(QDir(src.path()).filePath("orig.bin")));
    EXPECT_LT(srv.bytes_sent() - before, size);  // the second run built on the first
}

TEST_P(KilledChild, AfterASplitWasJournaledThenResumedGivesTheSameFile) {
    // Two segments of 4 MiB; the connection that opens a socket of its own (the other goes on
    // over the probe's) is slow, so the fast one splits its remainder and the journal gains an
    // entry.
    const qint64 size = 8 * 1048576;
    TestHttpServer srv(size, 5);
    srv.faults().slow_connection_every = 2;
    srv.faults().slow_connection_bps = 300'000;
    QTemporaryDir& dir = *dir_;
    QTemporaryDir src;
    ASSERT_TRUE(write_pattern_file(QDir(src.path()).filePath("orig.bin"), size, 5));
    const QString meta = QDir(dir.path()).filePath("s.bin.part.meta");
    auto journal_on_disk = [&meta]() -> std::optional<Journal> {
        QFile f(meta);
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        return Journal::parse(f.readAll());
    };
    {
        Child c(job_line(srv.url("/s.bin"), dir.path(), 2));
        ASSERT_TRUE(c.started());
        ASSERT_FALSE(c.next_event([&](const ojson& e) {
                          if (!is_progress(e)) return false;
                          const auto j = journal_on_disk();
                          return j && j->segments.size() >= 3;
                      }).is_null())
            << c.raw().toStdString();
        tolv::test::kill_process(c.proc().processId());
        ASSERT_TRUE(c.proc().waitForFinished(5000));
    }
    const auto j = journal_on_disk();
    ASSERT_TRUE(j);
    ASSERT_GE(j->segments.size(), 3u);
    // What the journal counts as done is in the partial file, right.
    QFile part(QDir(dir.path()).filePath("s.bin.part"));
    ASSERT_TRUE(part.open(QIODevice::ReadOnly));
    qint64 kept = 0;
    bool unfinished = false;
    for (const auto& g : j->segments) {
        ASSERT_TRUE(part.seek(g.start));
        EXPECT_EQ(part.read(g.done), pattern_bytes(g.start, g.done, 5)) << g.start;
        kept += g.done;
        unfinished = unfinished || !g.finished();
    }
    part.close();
    EXPECT_TRUE(unfinished);  // the slow connection was still at work

    srv.faults().slow_connection_every = 0;
    const qint64 before = srv.bytes_sent();
    Child again(job_line(srv.url("/s.bin"), dir.path(), 2));
    ASSERT_TRUE(again.started());
    const ojson fin = again.final_event();
    ASSERT_EQ(fin.value("t", ""), "done") << again.raw().toStdString();
    EXPECT_EQ(sha256_file(QDir(dir.path()).filePath("s.bin")), sha256_file(QDir(src.path()).filePath("orig.bin")));
    // Only what the journal lacked was fetched again (give or take what a connection that stopped
    // at a split's end had already been sent).
    EXPECT_GE(srv.bytes_sent() - before, size - kept);
    EXPECT_LT(srv.bytes_sent() - before, size - kept + 4 * 1048576);
}
