/*
 * Tests the format probe from both sides of its process boundary. Some tests run the worker
 * directly, by starting this test program with --tolv-worker and writing a request to its standard
 * input; the others call probe_formats and look at the JSON it returns. Which program
 * probe_formats starts is shared state, set through set_worker_executable_for_tests, so a test
 * that changes it must set it back before the next one runs.
 */
#include "probes/probe_client.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "engines/isolation/children.h"
#include "media/ytdlp_locate.h"
#include "support/stand_in.h"
#include "support/test_media.h"

using namespace tolv;

namespace {

// Points the probe child at a stand-in for a broken child: it reads its request, then plays
// `steps` (support/stand_in.h).
class FakeChild {
  public:
    explicit FakeChild(const QByteArray& steps) : stand_in_(dir_.path(), "drain\n" + steps + "\n") {
        set_worker_executable_for_tests(test::StandIn::program());
    }
    ~FakeChild() { set_worker_executable_for_tests(QString()); }

  private:
    QTemporaryDir dir_;
    test::StandIn stand_in_;
};

// Closing the write channel gives the child the end of its input. The waits are not checked: a
// child that fails to start or hangs shows up as output that differs from the expected reply.
QByteArray run_self_worker(const QByteArray& input) {
    QProcess p;
    p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--tolv-worker")});
    p.waitForStarted(5000);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(30000);
    return p.readAllStandardOutput();
}

}  // namespace

TEST(ProbeChild, RealChildAnswersWithTheShapedMenu) {
    if (!ytdlp_available()) GTEST_SKIP() << "yt-dlp is not installed";
    const auto& m = tolv::test::test_media();
    if (!m.ok()) GTEST_SKIP() << m.error.toStdString();
    tolv::test::MediaServer server(m.root);
    set_worker_executable_for_tests(QCoreApplication::applicationFilePath());
    const QString url = server.url(QStringLiteral("dash/manifest.mpd"));
    const auto r = probe_formats(url, {}, QStringLiteral("TestAgent/1.0"), QStringLiteral("https://ref.test/"));
    // Set back before the first ASSERT, which returns from the test when it fails and would leave
    // the setting to later tests.
    set_worker_executable_for_tests(QString());
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_EQ(r["page_url"], url.toStdString());
    std::vector<std::string> ids;
    for (const auto& e : r["formats"]) ids.push_back(e["id"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"best", "1080p", "720p", "480p", "audio"}));
    EXPECT_EQ(server.last_header("/dash/manifest.mpd", "user-agent"), "TestAgent/1.0");
    EXPECT_EQ(server.last_header("/dash/manifest.mpd", "referer"), "https://ref.test/");
}

TEST(ProbeChild, WorkerReadsItsRequest) {
    struct Case {
        QByteArray input;
        std::string reply;
    };
    // Empty and unparsable input both end as a job with an empty name, and a url of two spaces
    // counts as missing.
    const Case cases[] = {
        {R"({"kind": "thumbnails", "url": "x"})", R"({"ok":false,"error":"unknown worker job: thumbnails"})"},
        {"", R"({"ok":false,"error":"unknown worker job: "})"},
        {"not json at all", R"({"ok":false,"error":"unknown worker job: "})"},
        {R"({"kind": "formats", "url": "  "})", R"({"ok":false,"error":"missing url"})"},
    };
    for (const auto& c : cases) {
        const QByteArray out = run_self_worker(c.input);
        EXPECT_EQ(out.toStdString(), std::string(MARKER) + c.reply) << c.input.toStdString();
    }
}

TEST(ProbeChild, BrokenChildrenGiveCleanFailures) {
    const QString url = QStringLiteral("https://media.test/v/1");
    struct Case {
        const char* what;
        QByteArray script;
        std::string expected;
    };
    const QByteArray marker = MARKER;
    const Case cases[] = {
        {"garbage", "out Segmentation fault (core dumped)\\n{\"ok\": true}\\n\nexit 139",
         R"x({"ok":false,"error":"couldn't read formats (the page may block automated access)","page_url":"https://media.test/v/1"})x"},
        {"crash without output", "crash",
         R"x({"ok":false,"error":"couldn't read formats (the page may block automated access)","page_url":"https://media.test/v/1"})x"},
        {"bad reply", "out " + marker + "{\"ok\": tru",
         R"({"ok":false,"error":"bad probe output","page_url":"https://media.test/v/1"})"},
        {"two replies, the last counts, text before the marker ignored",
         "out noise" + marker + "{\"ok\":false,\"error\":\"first\"}\\nmore" + marker + "{\"ok\":true,\"title\":\"second\"}",
         R"({"ok":true,"title":"second"})"},
        {"a reply and then a crash", "out " + marker + "{\"ok\":true,\"title\":\"t\"}\ncrash",
         R"({"ok":true,"title":"t"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeChild child(c.script);
        EXPECT_EQ(probe_formats(url).dump(), c.expected);
    }
}

TEST(ProbeChild, TimeOutKillsTheChild) {
    // The child would sleep 20 s, so returning within 5 s shows that the 0.8 s limit ended the
    // wait.
    FakeChild child("sleep 20000");
    QElapsedTimer t;
    t.start();
    const auto r = probe_formats(QStringLiteral("https://media.test/v/1"), {}, {}, {}, 0.8);
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_EQ(r.dump(), R"({"ok":false,"error":"format probe timed out","page_url":"https://media.test/v/1"})");
}

TEST(ProbeChild, NoChildRunsTheProbeHere) {
    set_worker_executable_for_tests(QStringLiteral("/nonexistent/tolvane-child"));
    const auto r = probe_formats(QStringLiteral("   "));
    set_worker_executable_for_tests(QString());
    // The in-process probe answered (the input check runs before yt-dlp is needed).
    EXPECT_EQ(r.dump(), R"({"ok":false,"error":"missing url"})");
}
