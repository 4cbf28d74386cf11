// A server that turns connections away (429, 503, or a reset before any byte) gets fewer of
// them for the rest of the run instead of retries spent on it, and a Retry-After is waited out.
// Against the in-process server, which can answer 503 beyond a number of answers in progress,
// and nginx with limit_conn.

#include <chrono>

#include <gtest/gtest.h>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "engine_runner.h"
#include "support/log_capture.h"
#include "support/test_files.h"
#include "support/test_http_server.h"
#include "support/test_jobs.h"

using namespace tolv;
using namespace tolv::test;
using namespace std::chrono_literals;

namespace {

// The connection counts the log's back-off lines name, in order.
std::vector<int> backed_off_to(const QStringList& lines) {
    static const QRegularExpression re(QStringLiteral("turned a connection away .*; (\\d+) connections? to it"));
    std::vector<int> out;
    for (const QString& l : lines)
        if (const auto m = re.match(l); m.hasMatch()) out.push_back(m.captured(1).toInt());
    return out;
}

bool any_given_up(const QStringList& lines) {
    for (const QString& l : lines)
        if (l.contains(QStringLiteral("given up"))) return true;
    return false;
}

}  // namespace

TEST(BusyServer, ConnectionsBeyondWhatItServesGoForTheRestOfTheRun) {
    struct Case {
        const char* what;
        int limit, connections;
        int retry_after_s;
    };
    for (const Case c : {Case{"two at a time, 503", 2, 8, 0}, Case{"one at a time, with Retry-After", 1, 4, 1}}) {
        SCOPED_TRACE(c.what);
        TestHttpServer srv(6'000'000);
        srv.faults().max_in_flight = c.limit;
        srv.faults().retry_after_s = c.retry_after_s;
        srv.faults().rate_bps = 5'000'000;  // answers last long enough to overlap
        QTemporaryDir dir;
        LogCapture logs({"http"});
        EngineRunner r(http_job(srv.url(), dir.path(), c.connections));
        const EngineEvents ev = r.run(60000);
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size(), srv.seed()));
        EXPECT_LE(srv.peak_in_flight(), c.limit);
        EXPECT_GT(srv.turned_away(), 0);
        const QStringList lines = logs.lines();
        const std::vector<int> steps = backed_off_to(lines);
        ASSERT_FALSE(steps.empty()) << lines.join('\n').toStdString();
        // One connection fewer per connection turned away, down to what the server serves.
        EXPECT_EQ(steps.back(), c.limit) << lines.join('\n').toStdString();
        for (size_t i = 1; i < steps.size(); ++i) EXPECT_EQ(steps[i], steps[i - 1] - 1);
        EXPECT_FALSE(any_given_up(lines)) << lines.join('\n').toStdString();
    }
}

TEST(BusyServer, TheLastConnectionWaitsAsTheServerAsks) {
    TestHttpServer srv(400'000);
    srv.faults().range_status_count = 1;
    srv.faults().range_status_code = 503;
    srv.faults().retry_after_s = 2;
    QTemporaryDir dir;
    LogCapture logs({"http"});
    EngineRunner r(http_job(srv.url(), dir.path(), 1));
    const auto t0 = std::chrono::steady_clock::now();
    const EngineEvents ev = r.run(30000);
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size(), srv.seed()));
    EXPECT_TRUE(logs.lines().join('\n').contains(QStringLiteral("the server is busy (HTTP 503")));
    EXPECT_TRUE(logs.lines().join('\n').contains(QStringLiteral("it asks for 2 s before the next try")));
}

TEST(BusyServer, NginxLimitConnServesTheFileWithTheConnectionsItAllows) {
    QTemporaryDir root, out;
    // Segments far larger than what the sockets buffer: nginx counts an answer until its
    // last bytes are in the socket.
    const qint64 size = 48'000'000;
    ASSERT_TRUE(write_pattern_file(in(root, "big.bin"), size, 3));
    NginxServer ng(root.path(), QStringLiteral("8m"), QStringLiteral("    limit_conn per_client 2;\n"),
                   QStringLiteral("  limit_conn_zone $binary_remote_addr zone=per_client:1m;\n"));
    ASSERT_TRUE(ng.ok()) << ng.error().toStdString();
    LogCapture logs({"http"});
    EngineRunner r(http_job(ng.url("big.bin"), out.path(), 8));
    const EngineEvents ev = r.run(60000);
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
    EXPECT_EQ(sha256_file(ev.detail), sha256_file(in(root, "big.bin")));
    const QStringList lines = logs.lines();
    const std::vector<int> steps = backed_off_to(lines);
    ASSERT_FALSE(steps.empty()) << lines.join('\n').toStdString();
    EXPECT_EQ(steps.back(), 2) << lines.join('\n').toStdString();
    EXPECT_FALSE(any_given_up(lines)) << lines.join('\n').toStdString();
}
