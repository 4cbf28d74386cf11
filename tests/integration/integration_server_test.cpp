/*
 * Drives the integration server over loopback sockets and checks its replies, whom it lets in,
 * what it hands over, and how it copes with load, taken ports and stopping. Each test builds a
 * Bridge, which pairs a server with a settings file of its own, and sends it text made by
 * request(), through a one-shot call or a connection held open. Accepted adds come back through
 * the add_requested signal into a list guarded by a lock, because the signal is emitted on request
 * threads. Format listers run on those threads too, so what they share with a test is atomic or
 * under a mutex. Listers and time-outs are set before start().
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <nlohmann/json.hpp>

#include "core/app_info.h"
#include "core/config.h"
#include "engines/isolation/children.h"
#include "integration/integration_server.h"
#include "raw_http.h"
#include "support/test_media.h"
#include "support/test_sockets.h"

using namespace tolv;
using tolv::test::raw_request;
using tolv::test::RawConnection;
using tolv::test::RawReply;
using ojson = nlohmann::ordered_json;

// The loopback bridge over real sockets on 127.0.0.1. Other programs (another test run, a
// running Tolvane) may hold ports of the range, so every check uses the port actually bound.
namespace {

// The token every Bridge gets unless told otherwise. Tests also search refused replies for it, to
// show that a refusal does not give it away.
const std::string TOKEN = "0123456789abcdef0123456789abcdef";
// Only the scheme at the front matters to the server; the tests also get in with other, shorter
// ids after a moz-extension prefix.
const std::string EXT = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

using tolv::test::close_tcp_socket;
using tolv::test::NO_SOCKET;
using tolv::test::socket_t;

// A plain listening socket on 127.0.0.1:port; with SO_REUSEPORT set, as a program that would
// gladly share its port does (and SO_REUSEADDR, so connections of earlier tests that are
// still closing do not stop it). On Windows a plain socket: SO_REUSEADDR there would take
// over a port that another socket holds. NO_SOCKET when the port is taken.
socket_t block_port(int port) {
    const socket_t fd = tolv::test::open_tcp_socket();
#ifndef _WIN32
    // Both options must be set before bind, as they have no effect on a port that is already
    // bound.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
#endif
    const sockaddr_in a = tolv::test::loopback_address(port);
    // Listening is part of holding the port: on Linux, sockets with SO_REUSEADDR can share a port
    // as long as none of them listens. On failure the socket is closed here, so the caller has
    // nothing to clean up.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        close_tcp_socket(fd);
        return NO_SOCKET;
    }
    // The caller now owns the socket and has to close it to give the port back.
    return fd;
}

// Finds out by really taking the port and letting it go again, so the answer holds for the moment
// of the call only.
bool port_is_free(int port) {
    const socket_t fd = block_port(port);
    if (fd == NO_SOCKET) return false;
    close_tcp_socket(fd);
    return true;
}

// A free port outside the range, chosen by the system.
int free_outside_port() {
    const socket_t fd = tolv::test::open_tcp_socket();
    // Binding to port 0 lets the system pick an unused port. getsockname then writes the choice
    // into the same address, in network byte order, hence the ntohs at the end.
    sockaddr_in a = tolv::test::loopback_address(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Closed before returning, because the caller wants to bind the port itself.
    close_tcp_socket(fd);
    return ntohs(a.sin_port);
}

// Tests pass these as a list, not a map, so the order is kept and a name may be given twice.
struct Header {
    std::string name, value;
};

// A request as a browser or curl would send it; Host is ours unless given ("" leaves it out).
std::string request(const std::string& method, const std::string& target, int port, std::vector<Header> headers = {},
                    const std::string& body = {}) {
    std::string host = "127.0.0.1:" + std::to_string(port);
    // A test may declare a length that does not match its body, such as 1048577 with no body at
    // all. The helper then adds no length of its own.
    bool length_given = false;
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    // Host is held back here because it is placed first further down. Names are compared exactly,
    // so "host" in lower case would be sent as a second, ordinary header.
    for (const Header& h : headers) {
        if (h.name == "Host")
            host = h.value;
        else
            out += h.name + ": " + h.value + "\r\n";
        if (h.name == "Content-Length") length_given = true;
    }
    if (!host.empty())
        out = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + out.substr(out.find("\r\n") + 2);
    // An empty body gets no Content-Length at all, which is a different case from a declared
    // length of 0; the body faults below try both.
    if (!body.empty() && !length_given) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

// With exceptions turned off, a body that is not JSON gives a discarded value instead of throwing
// during the parse.
ojson body_of(const RawReply& r) {
    return ojson::parse(r.body, nullptr, false);
}

// A server on its own settings file, with a pairing token, recording every hand-over.
struct Bridge {
    // The order of these members matters when they are destroyed: the server refers to the
    // settings and so must go before them, and the settings file lives in the folder, which goes
    // after both.
    QTemporaryDir dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<IntegrationServer> server;
    std::mutex lock;
    std::vector<AddRequest> payloads;

    // Leaves the server stopped, so that a test can first set a lister or a shorter time-out.
    explicit Bridge(const std::string& token = TOKEN, long long stored_port = INTEGRATION_PORT_BASE) {
        settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("settings.json")));
        settings->update(SettingsChanges()
                             .set<Key::integration_token>(QString::fromStdString(token))
                             .set<Key::integration_port>(stored_port));
        server = std::make_unique<IntegrationServer>(*settings);
        // Without a receiver object the lambda runs directly on the emitting thread. The hand-over
        // is therefore recorded before the reply is sent, and tests can check the list right after
        // a reply without running an event loop.
        QObject::connect(server.get(), &IntegrationServer::add_requested, [this](const AddRequest& p) {
            std::lock_guard g(lock);
            payloads.push_back(p);
        });
    }
    int port() const { return server->port(); }
    // Returns a copy made under the lock, so the caller can walk it while request threads go on
    // adding.
    std::vector<AddRequest> handed_over() {
        std::lock_guard g(lock);
        return payloads;
    }
    // Opens a new connection for each call, as the server closes after one reply. The default Host
    // carries the port bound at that moment.
    RawReply send(const std::string& method, const std::string& target, std::vector<Header> headers = {},
                  const std::string& body = {}) {
        return raw_request(port(), request(method, target, port(), std::move(headers), body));
    }
};

// Compared as a whole list, so an added, missing or reordered header fails the ping check.
const std::vector<std::string> JSON_HEADERS = {"Server",
                                               "Date",
                                               "Content-Type",
                                               "Access-Control-Allow-Origin",
                                               "Access-Control-Allow-Headers",
                                               "Access-Control-Allow-Methods",
                                               "Content-Length"};

}  // namespace

TEST(IntegrationServer, PingAndPairAnswerWithTheExactReply) {
    Bridge b;
    // An assertion that ends the test, since without a running server there is no port to send to.
    ASSERT_TRUE(b.server->start());
    ASSERT_TRUE(is_integration_port(b.port()));

    const RawReply ping = b.send("GET", "/ping");
    EXPECT_TRUE(ping.closed) << "one request per connection";
    // The request says HTTP/1.1, yet the answer is HTTP/1.0, which goes with closing the
    // connection after each reply.
    EXPECT_EQ(ping.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(ping.header_names(), JSON_HEADERS);
    EXPECT_EQ(ping.header("Content-Type"), "application/json");
    EXPECT_EQ(ping.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(ping.header("Access-Control-Allow-Headers"),
              "Content-Type, X-Token, X-TOLV-Cookie, X-TOLV-UA, X-TOLV-Referer");
    EXPECT_EQ(ping.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(ping.header("Content-Length"), std::to_string(ping.body.size()));
    // Must not be empty, or the comparison below would also accept a reply with an empty version.
    const std::string ext_version = bundled_extension_version().toStdString();
    ASSERT_FALSE(ext_version.empty());
    // Compared as text and not as parsed JSON, so the key order and the space after each colon and
    // comma are part of what is checked.
    EXPECT_EQ(ping.body, R"({"ok": true, "app": "Tolvane", "version": ")" + std::string(VERSION) +
                             R"(", "ext_version": ")" + ext_version + R"("})");

    // The service worker's own GET carries no Origin; the extension's page carries its origin.
    const std::string pair =
        R"({"ok": true, "app": "Tolvane", "token": ")" + TOKEN + R"(", "port": )" + std::to_string(b.port()) + "}";
    // Pairing needs no token, as this is how the extension gets it. The three callers let in are
    // one without an origin and the two extension schemes.
    for (const std::vector<Header>& h : {std::vector<Header>{}, std::vector<Header>{{"Origin", EXT}},
                                         std::vector<Header>{{"Origin", "moz-extension://1234"}}}) {
        const RawReply r = b.send("GET", "/pair", h);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, pair);
    }
    // Anything else that names an origin is a page: a site, a sandboxed frame or file ("null").
    for (const char* origin : {"https://evil.test", "http://127.0.0.1:8000", "null", "file://", "data:"}) {
        const RawReply r = b.send("GET", "/pair", {{"Origin", origin}});
        EXPECT_EQ(r.status, 403) << origin;
        EXPECT_EQ(r.body, R"({"ok": false, "error": "pairing not allowed from a web page"})") << origin;
        EXPECT_EQ(r.body.find(TOKEN), std::string::npos);
    }
    // The right token in the query does not change the answer for an unknown path.
    const RawReply other = b.send("GET", "/other?token=" + TOKEN);
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, R"({"ok": false, "error": "not found"})");
    EXPECT_EQ(b.send("GET", "/Ping").status, 404) << "paths are case-sensitive";
    EXPECT_EQ(b.send("GET", "/ping?x=1").status, 200) << "the query is cut off";
}

TEST(IntegrationServer, OnlyOurLoopbackNameIsServed) {
    Bridge b;
    ASSERT_TRUE(b.server->start());
    const std::string p = std::to_string(b.port());
    // The Host header to send and the status expected for it. An empty host makes request() leave
    // the header out.
    struct Case {
        std::string host;
        int status;
    };
    // A rebinding page reaches us under its own name; it must not get the token.
    for (const Case& c : {Case{"127.0.0.1:" + p, 200}, Case{"localhost:" + p, 200}, Case{"LocalHost:" + p, 200},
                          Case{"evil.test:" + p, 403}, Case{"127.0.0.1", 403}, Case{"localhost", 403},
                          Case{"127.0.0.1:1", 403}, Case{"127.0.0.1:" + p + ".evil.test", 403}, Case{"", 403}}) {
        // The ping is held to the same rule as pairing, although its reply carries no token. The
        // name is matched without regard to case, but the port must be there and be the bound one.
        for (const char* path : {"/pair", "/ping"}) {
            const RawReply r = raw_request(b.port(), request("GET", path, b.port(), {{"Host", c.host}}));
            EXPECT_EQ(r.status, c.status) << "Host '" << c.host << "' " << path;
            if (c.status == 403) {
                EXPECT_EQ(r.body.find(TOKEN), std::string::npos);
                // The default is true, so a reply without an "ok" field fails as well.
                EXPECT_EQ(body_of(r).value("ok", true), false);
            }
        }
    }
    // An extension origin would normally be enough to add, but here the foreign Host decides first
    // and nothing is handed over.
    const RawReply add =
        raw_request(b.port(), request("POST", "/add", b.port(), {{"Host", "evil.test:" + p}, {"Origin", EXT}},
                                      R"({"url": "https://a.test/f.zip"})"));
    EXPECT_EQ(add.status, 403);
    EXPECT_TRUE(b.handed_over().empty());
}

TEST(IntegrationServer, WhoMayAddAndAskForFormats) {
    Bridge b;
    std::atomic<int> probes{0};
    // Stands in for the real probe and counts its calls, so a refused request can be shown never
    // to have reached it.
    b.server->set_format_lister([&](const QString& url, const QString&, const QString&, const QString&) {
        ++probes;
        return ojson{{"ok", true}, {"title", "t"}, {"page_url", url.toStdString()}, {"formats", ojson::array()}};
    });
    ASSERT_TRUE(b.server->start());
    const std::string body = R"({"url": "https://a.test/f.zip"})";
    struct Case {
        const char* what;
        std::vector<Header> headers;
        std::string query;
        int status;
    };
    // The rule behind the table: an extension origin is enough, and so is the right token. A
    // header token that is not empty is the only one looked at; otherwise the first non-empty
    // token in the query counts. In "?token=&token=T&token=nope" the empty one is skipped and T is
    // compared, so the request passes.
    const std::vector<Case> cases = {
        {"extension origin, no token", {{"Origin", EXT}}, "", 200},
        {"firefox extension origin", {{"Origin", "moz-extension://x"}}, "", 200},
        {"right token, no origin", {{"X-Token", TOKEN}}, "", 200},
        {"right token, page origin", {{"X-Token", TOKEN}, {"Origin", "https://a.test"}}, "", 200},
        {"token in the query", {}, "?token=" + TOKEN, 200},
        {"empty header, token in the query", {{"X-Token", ""}}, "?token=" + TOKEN, 200},
        {"first non-empty query value", {}, "?token=&token=" + TOKEN + "&token=nope", 200},
        {"page origin, no token", {{"Origin", "https://evil.test"}}, "", 403},
        {"null origin, no token", {{"Origin", "null"}}, "", 403},
        {"no origin, no token", {}, "", 403},
        {"wrong token", {{"X-Token", "ffffffffffffffffffffffffffffffff"}}, "", 403},
        {"token prefix", {{"X-Token", TOKEN.substr(0, 31)}}, "", 403},
        {"header wins over the query", {{"X-Token", "nope"}}, "?token=" + TOKEN, 403},
        {"extension prefix is case-sensitive", {{"Origin", "Chrome-Extension://x"}}, "", 403},
    };
    int accepted = 0;
    for (const Case& c : cases) {
        const RawReply add = b.send("POST", "/add" + c.query, c.headers, body);
        EXPECT_EQ(add.status, c.status) << c.what;
        EXPECT_EQ(add.body, c.status == 200 ? R"({"ok": true})" : R"({"ok": false, "error": "unauthorized"})")
            << c.what;
        if (c.status == 200) ++accepted;
        // Reading the counter before and after is enough, because send returns only after the
        // reply, when the lister has finished.
        const int before = probes;
        // Keeps the query well formed in both cases: an empty one becomes "?url=x", and "?token=T"
        // becomes "?token=T&url=x".
        const std::string q = c.query.empty() ? "?url=x" : c.query + "&url=x";
        const RawReply formats = b.send("GET", "/formats" + q, c.headers);
        EXPECT_EQ(formats.status, c.status) << c.what;
        EXPECT_EQ(probes - before, c.status == 200 ? 1 : 0) << c.what;
    }
    // One hand-over for each accepted add and none from the formats requests, so refused adds left
    // no trace.
    EXPECT_EQ(static_cast<int>(b.handed_over().size()), accepted);

    // Authorisation comes before the path.
    EXPECT_EQ(b.send("POST", "/other", {{"X-Token", "wrong"}}, body).status, 403);
    // With the right token the same path gives 404, so only an authorised caller learns that it
    // does not exist.
    const RawReply other = b.send("POST", "/other", {{"X-Token", TOKEN}}, body);
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, R"({"ok": false, "error": "not found"})");
}

TEST(IntegrationServer, AnEmptyTokenOpensNothing) {
    Bridge empty("");
    EXPECT_FALSE(empty.server->start()) << "the bridge never runs without a token";
    EXPECT_FALSE(empty.server->is_running());

    // A token that goes missing while running refuses everyone without an extension origin.
    Bridge b;
    ASSERT_TRUE(b.server->start());
    // Changed behind the running server, without a restart: the token is looked up in the settings
    // for each request.
    b.settings->set<Key::integration_token>("");
    // Compared as plain text, an empty header or query value would equal the empty stored token.
    // Both must still be refused.
    for (const std::vector<Header>& h : {std::vector<Header>{}, std::vector<Header>{{"X-Token", ""}}}) {
        EXPECT_EQ(b.send("POST", "/add", h, R"({"url": "https://a.test/f.zip"})").status, 403);
        EXPECT_EQ(b.send("GET", "/formats?url=x&token=", h).status, 403);
    }
    // The extension's origin does not depend on the token, so it keeps working.
    EXPECT_EQ(b.send("POST", "/add", {{"Origin", EXT}}, R"({"url": "https://a.test/f.zip"})").status, 200);
}

TEST(IntegrationServer, HandOverPayloadsAndBodyFaults) {
    Bridge b;
    ASSERT_TRUE(b.server->start());
    const std::vector<Header> ext = {{"Origin", EXT}, {"Content-Type", "application/json"}};
    // A whole request with a name for the failure message and the exact body of the 400 reply.
    struct Fault {
        const char* what;
        std::string request;
        std::string reply;
    };
    const int p = b.port();
    // Puts the extra headers after the usual ones. A Content-Length among them replaces the
    // computed one.
    auto post = [&](const std::string& body, std::vector<Header> extra = {}) {
        std::vector<Header> h = ext;
        h.insert(h.end(), extra.begin(), extra.end());
        return request("POST", "/add", p, h, body);
    };
    const std::string missing = R"({"ok": false, "error": "missing url"})";
    const std::string bad = R"({"ok": false, "error": "bad body"})";
    // Two replies are told apart: "bad body" when the body cannot be read as a JSON object, and
    // "missing url" when it can, but holds no usable link. For the length "two" the body is a
    // valid "{}", which would otherwise give "missing url", so the length must be what is refused.
    // The deeply nested body is correct JSON with a good url and is turned down for its depth.
    const std::vector<Fault> faults = {
        {"empty body", request("POST", "/add", p, ext), missing},
        {"zero length", post("", {{"Content-Length", "0"}}), missing},
        {"not JSON", post("{url: nope"), bad},
        {"length not a number", post("{}", {{"Content-Length", "two"}}), bad},
        {"negative length", post("", {{"Content-Length", "-4"}}), bad},
        {"a list", post(R"(["https://a.test/f.zip"])"), bad},
        {"url blank", post(R"({"url": "   "})"), missing},
        {"url null", post(R"({"url": null})"), missing},
        {"url a number", post(R"({"url": 5})"), missing},
        {"no url", post(R"({"quality": "720p"})"), missing},
        {"nested 100,000 deep",
         post(R"({"url": "https://a.test/f.zip", "headers": )" + std::string(100000, '[') + std::string(100000, ']') +
              "}"),
         bad},
    };
    for (const Fault& f : faults) {
        const RawReply r = raw_request(p, f.request);
        EXPECT_EQ(r.status, 400) << f.what;
        EXPECT_EQ(r.body, f.reply) << f.what;
    }
    EXPECT_TRUE(b.handed_over().empty()) << "no fault emits";

    // Only the link: trimmed, the rest at the defaults.
    ASSERT_EQ(raw_request(p, post(R"({"url": "  https://a.test/f.zip \n"})")).status, 200);
    // Empty texts count as not given.
    ASSERT_EQ(raw_request(p, post(R"({"url": "https://a.test/g.zip", "quality": "", "filename": "", "type": "",
                                     "headers": {}, "cookies": []})"))
                  .status,
              200);
    // Everything given passes unchanged.
    const std::string full = R"({"url": "https://v.test/watch?v=1", "quality": "720p", "type": "youtube",
        "filename": "Vid\u00e9o.mp4", "headers": {"User-Agent": "UA/1", "Referer": "https://v.test/"},
        "cookies": [{"name": "sid", "value": "x", "domain": ".v.test", "path": "/", "secure": true,
                     "expires": 1893456000.5}], "extra": 1, "_needs_refresh": true, "insecure": true, "checksum": null})";
    ASSERT_EQ(raw_request(p, post(full)).status, 200);

    // The order is certain, because each add was answered before the next was sent.
    const auto got = b.handed_over();
    ASSERT_EQ(got.size(), 3u);
    // Leaving a field out and sending it empty must end in the same options. Type and filename
    // stay unset and do not become empty texts.
    for (int i : {0, 1}) {
        EXPECT_EQ(got[i].options.to_json().dump(), R"({"cookies":[],"headers":{},"quality":"best"})");
        EXPECT_FALSE(got[i].type.has_value());
        EXPECT_FALSE(got[i].filename.has_value());
    }
    EXPECT_EQ(got[0].url, QStringLiteral("https://a.test/f.zip"));
    EXPECT_EQ(got[1].url, QStringLiteral("https://a.test/g.zip"));
    const AddRequest& f = got[2];
    EXPECT_EQ(f.url, QStringLiteral("https://v.test/watch?v=1"));
    EXPECT_EQ(f.options.quality, QStringLiteral("720p"));
    EXPECT_EQ(f.type, JobType::YOUTUBE);
    // The body spells the letter as a JSON escape inside a raw string, so this also shows that the
    // escape is decoded on the way.
    EXPECT_EQ(f.filename, QStringLiteral("Vid\u00e9o.mp4"));
    EXPECT_EQ(f.options.headers, (QMap<QString, QString>{{"User-Agent", "UA/1"}, {"Referer", "https://v.test/"}}));
    const auto& cookie = f.options.cookies->at(0);
    EXPECT_EQ(cookie["name"], "sid");
    EXPECT_EQ(cookie["domain"], ".v.test");
    EXPECT_EQ(cookie["secure"], true);
    // The expiry keeps its fraction and is not cut to whole seconds.
    EXPECT_DOUBLE_EQ(cookie["expires"].get<double>(), 1893456000.5);
    // A field this version does not know reaches the job's options; our own flags and the run's
    // parameters are not the browser's to set.
    EXPECT_EQ(f.options.extra.dump(), R"({"extra":1})");
    // The body set _needs_refresh to true. Together with insecure and checksum it was left out, so
    // of the unknown fields only "extra" came through.
    EXPECT_FALSE(f.options.refresh());
}

TEST(IntegrationServer, HandOverReachesTheGuiThreadQueued) {
    Bridge b;
    ASSERT_TRUE(b.server->start());
    // Lives in this thread. Given as the receiver, it makes Qt queue the call when the signal is
    // emitted on a request thread, unlike the direct connection in Bridge.
    QObject receiver;
    std::vector<Qt::HANDLE> threads;
    QObject::connect(b.server.get(), &IntegrationServer::add_requested, &receiver,
                     [&](const AddRequest&) { threads.push_back(QThread::currentThreadId()); });
    // The reply does not wait for the receiver: it comes while the GUI thread is not looking.
    const RawReply r = b.send("POST", "/add", {{"Origin", EXT}}, R"({"url": "https://a.test/f.zip"})");
    EXPECT_EQ(r.status, 200);
    // No events have run in this thread since the send, so the call is still waiting in the queue.
    EXPECT_TRUE(threads.empty());
    // Runs events until the call arrives, for at most five seconds. The list needs no lock, as
    // only this thread touches it.
    QElapsedTimer t;
    t.start();
    while (threads.empty() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0], QThread::currentThreadId());
}

TEST(IntegrationServer, OptionsAndOtherMethods) {
    Bridge b;
    ASSERT_TRUE(b.server->start());
    // A browser's preflight carries no token, so it is answered for any path and even for a page's
    // origin. The reply grants nothing by itself; the real request is still checked.
    for (const char* path : {"/add", "/anything"}) {
        const RawReply r =
            b.send("OPTIONS", path, {{"Origin", "https://evil.test"}, {"Access-Control-Request-Method", "POST"}});
        EXPECT_EQ(r.status_line, "HTTP/1.0 204 No Content");
        EXPECT_EQ(r.header_names(),
                  (std::vector<std::string>{"Server", "Date", "Access-Control-Allow-Origin",
                                            "Access-Control-Allow-Headers", "Access-Control-Allow-Methods"}));
        EXPECT_TRUE(r.body.empty());
        EXPECT_TRUE(r.closed);
    }
    // The right token does not help with these methods, and "get" shows that method names are
    // case-sensitive.
    for (const char* method : {"PUT", "DELETE", "HEAD", "PATCH", "get"}) {
        const RawReply r = b.send(method, "/add", {{"X-Token", TOKEN}}, R"({"url": "https://a.test/f.zip"})");
        EXPECT_EQ(r.status, 501) << method;
        EXPECT_TRUE(r.header("Access-Control-Allow-Origin").empty()) << method;
    }
    // Requests that are no HTTP are refused and the server goes on serving.
    for (const std::string& junk : {std::string("hello\r\n\r\n"), std::string("GET /ping\r\n\r\n"),
                                    std::string("GET /ping HTTP/1.0\r\nNoColonHere\r\n\r\n")}) {
        // In turn: a line that is no request, a request line without a version, and a header line
        // without a colon.
        EXPECT_EQ(raw_request(b.port(), junk).status, 400) << junk;
    }
    EXPECT_TRUE(b.handed_over().empty());
    EXPECT_EQ(b.send("GET", "/ping").status, 200);
}

TEST(IntegrationServer, BodiesAreCappedAndMustArriveInTime) {
    Bridge b;
    // Shortened to keep the test quick. The 700 ms bounds below are set just under this value.
    b.server->set_request_timeout_ms(800);
    ASSERT_TRUE(b.server->start());
    const std::vector<Header> ext = {{"Origin", EXT}};

    // A declared body over 1 MiB is refused at once, before any of it is read.
    {
        // The length sent is 1024 * 1024 + 1, one byte over the limit, and no body follows. A
        // reply before the 800 ms are up can only rest on the header.
        QElapsedTimer t;
        t.start();
        RawConnection c(b.port());
        ASSERT_TRUE(c.send(request("POST", "/add", b.port(), {{"Origin", EXT}, {"Content-Length", "1048577"}})));
        const RawReply r = c.read_reply(5000);
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, R"({"ok": false, "error": "body too large"})");
        EXPECT_LT(t.elapsed(), 700) << "the refusal came only after the time-out";
    }
    // ... also while the client goes on sending it.
    {
        RawConnection c(b.port());
        ASSERT_TRUE(c.send(request("POST", "/add", b.port(), {{"Origin", EXT}, {"Content-Length", "3000000"}})));
        // Sent from a second thread, because a send this large can block when the other side stops
        // reading, and the reply has to be read meanwhile. Its result is ignored, as the server
        // may close before the body is through.
        std::thread writer([&] { c.send(std::string(3000000, 'x')); });
        const RawReply r = c.read_reply(5000);
        writer.join();
        EXPECT_EQ(r.status, 413);
    }
    // Exactly 1 MiB is read.
    {
        std::string body = R"({"url": "https://a.test/f.zip", "filename": ")";
        // The opening text is 45 bytes and the closing quote and brace are 2, so 1048576 - 45 - 2
        // = 1048529 letters fill the body to exactly the limit.
        body += std::string(1024 * 1024 - body.size() - 2, 'a') + "\"}";
        ASSERT_EQ(body.size(), 1024u * 1024u);
        EXPECT_EQ(b.send("POST", "/add", ext, body).status, 200);
    }
    // A body that never comes in full times out with a reply.
    {
        // Forty bytes are declared and only six sent, so the server waits for the other 34 until
        // its time is up.
        QElapsedTimer t;
        t.start();
        RawConnection c(b.port());
        ASSERT_TRUE(
            c.send(request("POST", "/add", b.port(), {{"Origin", EXT}, {"Content-Length", "40"}}) + R"({"url")"));
        const RawReply r = c.read_reply(5000);
        EXPECT_EQ(r.status, 408);
        // The lower bound shows that the server really waited, and the upper one leaves room for a
        // slow machine.
        EXPECT_GE(t.elapsed(), 700);
        EXPECT_LT(t.elapsed(), 3000);
    }
    // A client trickling its head byte by byte is cut off at the deadline too.
    {
        QElapsedTimer t;
        t.start();
        RawConnection c(b.port());
        bool open = true;
        const std::string head = "GET /ping HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(b.port()) + "\r\nX-Pad: ";
        // The head is repeated without ever reaching its closing blank line. A byte every 100 ms
        // would keep a limit on each single read from running out, so only a deadline for the
        // whole request ends this. Sending stops after 1.5 seconds, well past the 800 ms.
        for (std::size_t i = 0; open && t.elapsed() < 4000; ++i) {
            open = c.send(std::string(1, head[i % head.size()]));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (t.elapsed() > 1500) break;
        }
        const RawReply r = c.read_reply(3000);
        EXPECT_TRUE(r.closed);
        // The exact status is left open: a byte that arrives after the server has closed can reset
        // the connection and lose the reply.
        EXPECT_NE(r.status, 200);
        EXPECT_LT(t.elapsed(), 4000);
    }
    // Only the body of exactly 1 MiB got through.
    ASSERT_EQ(b.handed_over().size(), 1u);
    EXPECT_EQ(b.send("GET", "/ping").status, 200);
}

TEST(IntegrationServer, FormatsPassTheRequestOnAndNeverHoldUpTheRest) {
    Bridge b;
    std::mutex m;
    std::vector<std::vector<QString>> calls;
    std::atomic<bool> release{false};
    b.server->set_format_lister([&](const QString& url, const QString& cookie, const QString& ua, const QString& ref) {
        {
            // The lock is held just for the note. If it were kept during the slow wait below, the
            // test could not read the list and other probes would block.
            std::lock_guard g(m);
            calls.push_back({url, cookie, ua, ref});
        }
        if (url == QStringLiteral("slow")) {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ojson{{"ok", false}, {"error", "couldn't read formats \u00e9"}, {"page_url", url.toStdString()}};
    });
    ASSERT_TRUE(b.server->start());

    const RawReply r = b.send("GET", "/formats?url=https%3A%2F%2Fv.test%2Fw%3Fv%3D1+x&url=second",
                              {{"X-Token", TOKEN},
                               {"X-TOLV-Cookie", "a=1; b=2"},
                               {"x-tolv-ua", "UA/1"},
                               {"X-TOLV-Referer", "https://v.test/"}});
    EXPECT_EQ(r.status, 200) << "a failed probe is no HTTP error";
    EXPECT_EQ(r.body,
              R"({"ok": false, "error": "couldn't read formats \u00e9", "page_url": "https://v.test/w?v=1 x"})");
    {
        std::lock_guard g(m);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], (std::vector<QString>{"https://v.test/w?v=1 x", "a=1; b=2", "UA/1", "https://v.test/"}));
    }
    // No url: the probe gets the empty text.
    EXPECT_EQ(b.send("GET", "/formats", {{"X-Token", TOKEN}}).status, 200);

    // A long probe on its own thread; ping, pair and add are answered meanwhile.
    std::thread slow([&] { b.send("GET", "/formats?url=slow", {{"X-Token", TOKEN}}); });
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000) {
        std::lock_guard g(m);
        // The third call is the slow one, after the escaped url and the request without a url.
        // From here on a probe is known to be running.
        if (calls.size() == 3) break;
    }
    t.restart();
    // These checks must not end the test early: the slow thread would then be destroyed without a
    // join, which terminates the program.
    EXPECT_EQ(b.send("GET", "/ping").status, 200);
    EXPECT_EQ(b.send("GET", "/pair").status, 200);
    EXPECT_EQ(b.send("POST", "/add", {{"Origin", EXT}}, R"({"url": "https://a.test/f.zip"})").status, 200);
    EXPECT_LT(t.elapsed(), 1000);
    // Has to come before the join, as the probe would otherwise never return.
    release = true;
    slow.join();
}

TEST(IntegrationServer, FormatsRunTheRealProbe) {
    const auto& media = tolv::test::test_media();
    if (!media.ok()) GTEST_SKIP() << media.error.toStdString();
    tolv::test::MediaServer site(media.root);
    // The probe runs in a worker process, and this test program serves as its executable.
    set_worker_executable_for_tests(QCoreApplication::applicationFilePath());
    Bridge b;
    ASSERT_TRUE(b.server->start());
    const std::string page = site.url(QStringLiteral("dash/manifest.mpd")).toStdString();
    const RawReply r = b.send("GET", "/formats?url=" + page, {{"X-Token", TOKEN}, {"X-TOLV-UA", "TestAgent/2.0"}});
    // Put back before the reply is checked, since a failed assertion returns at once and later
    // tests would keep the setting.
    set_worker_executable_for_tests(QString());
    ASSERT_EQ(r.status, 200);
    const ojson reply = body_of(r);
    ASSERT_TRUE(reply.value("ok", false)) << r.body;
    EXPECT_EQ(reply["page_url"], page);
    std::vector<std::string> ids;
    for (const auto& f : reply["formats"]) ids.push_back(f["id"].get<std::string>());
    // The order counts too: best first, then the heights from high to low, and audio last.
    EXPECT_EQ(ids, (std::vector<std::string>{"best", "1080p", "720p", "480p", "audio"}));
    // The site saw the agent passed in X-TOLV-UA, so the header travels through the worker to the
    // request itself.
    EXPECT_EQ(site.last_header("/dash/manifest.mpd", "user-agent"), "TestAgent/2.0");
}

TEST(IntegrationServer, ATakenPortMovesUsToTheNext) {
    // The first port this run would take, held by a program that allows sharing (SO_REUSEPORT):
    // we must not share it, but move on.
    int first = 0;
    // Other programs may hold some of the ports, so the test looks for one that it can block
    // itself.
    for (int p : INTEGRATION_PORTS)
        if (port_is_free(p)) {
            first = p;
            break;
        }
    if (!first) GTEST_SKIP() << "every port of the range is taken on this machine";
    const socket_t blocker = block_port(first);
    ASSERT_NE(blocker, NO_SOCKET);
    // The blocked port is also the stored one, so the server tries it and has to give it up.
    Bridge b(TOKEN, first);
    ASSERT_TRUE(b.server->start());
    EXPECT_GT(b.port(), first);
    EXPECT_TRUE(is_integration_port(b.port()));
    EXPECT_EQ(b.settings->get<Key::integration_port>(), b.port()) << "the bound port is stored";
    // The extension learns the port from this reply, so it must name the one really bound and not
    // the one first asked for.
    EXPECT_EQ(body_of(b.send("GET", "/pair"))["port"], b.port());
    // The blocker still has its port to itself: a connection there never reaches us.
    EXPECT_NE(raw_request(first, request("GET", "/ping", first), 300).status, 200);

    // A second program at the same time takes yet another port.
    Bridge second(TOKEN, first);
    // Both the blocked port and the one held by the first server are taken now, so this one needs
    // a third.
    ASSERT_TRUE(second.server->start());
    EXPECT_NE(second.port(), b.port());
    EXPECT_NE(second.port(), first);
    EXPECT_EQ(second.send("GET", "/ping").status, 200);
    EXPECT_EQ(b.send("GET", "/ping").status, 200);
    // Lets go of the first port, which the restart below is meant to bind.
    close_tcp_socket(blocker);

    // The bound port is free again after stop, and a restart binds the stored one first.
    const int was = b.port();
    b.server->stop();
    EXPECT_FALSE(b.server->is_running());
    EXPECT_NE(raw_request(was, request("GET", "/ping", was), 300).status, 200);
    // The setting is changed while the server is stopped, and restart() reads it anew.
    b.settings->set<Key::integration_port>(first);
    b.server->restart();
    EXPECT_EQ(b.port(), first);
    EXPECT_EQ(b.send("GET", "/ping").status, 200);
}

TEST(IntegrationServer, StoredPortsOutsideTheRange) {
    // A free stored port outside the range is bound and stays stored.
    const int outside = free_outside_port();
    {
        // The inner block ends this server, so that its port can be blocked further down.
        Bridge b(TOKEN, outside);
        ASSERT_TRUE(b.server->start());
        EXPECT_EQ(b.port(), outside);
        EXPECT_EQ(b.settings->get<Key::integration_port>(), outside);
    }
    // With the stored port and the whole range taken, start fails and nothing listens.
    std::vector<socket_t> held;
    // A port that cannot be held here is already held by someone else, so after the loop the whole
    // range is taken either way.
    for (int p : INTEGRATION_PORTS)
        if (const socket_t fd = block_port(p); fd != NO_SOCKET) held.push_back(fd);
    const socket_t outside_fd = block_port(outside);
    // Start has to go through the stored port and the range without finding a free one.
    Bridge b(TOKEN, outside);
    EXPECT_FALSE(b.server->start());
    EXPECT_FALSE(b.server->is_running());
    EXPECT_EQ(b.port(), 0);
    // A failed start leaves the stored port as it was, so a later attempt asks for the same one.
    EXPECT_EQ(b.settings->get<Key::integration_port>(), outside);
    for (socket_t fd : held) close_tcp_socket(fd);
    close_tcp_socket(outside_fd);
    // A later start tries again.
    EXPECT_TRUE(b.server->start());
    EXPECT_EQ(b.send("GET", "/ping").status, 200);
}

TEST(IntegrationServer, NothingReachesTheOwnerAfterStop) {
    Bridge b;
    ASSERT_TRUE(b.server->start());
    // A hand-over whose body is still on its way when the program quits.
    RawConnection c(b.port());
    // Only the head is sent at first, declaring the full length, so the request thread is left
    // waiting for the body.
    const std::string body = R"({"url": "https://a.test/late.zip"})";
    ASSERT_TRUE(
        c.send(request("POST", "/add", b.port(), {{"Origin", EXT}, {"Content-Length", std::to_string(body.size())}})));
    // Gives the server time to accept the connection and read the head before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QElapsedTimer t;
    t.start();
    b.server->stop();
    EXPECT_LT(t.elapsed(), 1000) << "stop waits for the accept loop, not for requests";
    // Completes the request after the stop. Whether the send succeeds is not checked, as the
    // server may already have closed the connection.
    c.send(body);
    const RawReply r = c.read_reply(3000);
    EXPECT_NE(r.status, 200);
    EXPECT_TRUE(b.handed_over().empty());
    // The server object may go at once; the request thread still ends cleanly.
    b.server.reset();
    // Keeps the test alive while the request thread ends, so that any use of the deleted server
    // would happen here and not in a later test.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(IntegrationServer, ConnectionThreadsAreCapped) {
    Bridge b;
    std::atomic<int> waiting{0};
    std::atomic<bool> release{false};
    // Counts itself in and then holds its request thread until the test lets go.
    b.server->set_format_lister([&](const QString&, const QString&, const QString&, const QString&) {
        ++waiting;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ojson{{"ok", false}, {"error", "x"}, {"page_url", ""}};
    });
    ASSERT_TRUE(b.server->start());
    // Long probes hold every request thread...
    std::vector<std::thread> probes;
    for (int i = 0; i < IntegrationServer::MAX_CONNECTIONS; ++i)
        probes.emplace_back([&] { b.send("GET", "/formats?url=x", {{"X-Token", TOKEN}}); });
    QElapsedTimer t;
    t.start();
    // The limit counts only once every probe is inside the lister; asking earlier could still find
    // a free thread.
    while (waiting < IntegrationServer::MAX_CONNECTIONS && t.elapsed() < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(waiting.load(), IntegrationServer::MAX_CONNECTIONS);
    // ... so one more is turned away with a quick refusal instead of a new thread.
    t.restart();
    EXPECT_EQ(b.send("GET", "/ping").status, 503);
    EXPECT_LT(t.elapsed(), 5000);
    // Once they are done, requests are served again.
    release = true;
    // Each probe has its reply by the time its thread is joined, so the ping below no longer
    // competes with them.
    for (std::thread& p : probes) p.join();
    EXPECT_EQ(b.send("GET", "/ping").status, 200);
}

// Connections that send nothing, or only part of a head, or drip it a byte at a time, are
// closed once the head time is up: however many there are, they cannot keep the extension out.
TEST(IntegrationServer, IdleConnectionsAreClosedAndCannotStarveTheExtension) {
    Bridge b;
    ASSERT_TRUE(b.server->start());
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < IntegrationServer::MAX_CONNECTIONS; ++i) {
        idle.push_back(std::make_unique<RawConnection>(b.port()));
        ASSERT_TRUE(idle.back()->connected());
        // The odd ones send a head without its closing blank line, the even ones nothing. The
        // server answers the two kinds differently, as checked below.
        if (i % 2) {
            ASSERT_TRUE(idle.back()->send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"));  // never ends
        }
        // One at a time, so each is taken in (a burst would wait in the kernel's short queue).
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        // At 50 ms a byte the filler alone would take ten seconds, so the head is still unfinished
        // when its time runs out.
        const std::string head = request("GET", "/ping", b.port(), {{"X-Filler", std::string(200, 'a')}});
        for (std::size_t i = 0; dripping && i < head.size(); ++i) {
            if (!idle.front()->send(head.substr(i, 1))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every slot is taken by now
    QElapsedTimer t;
    t.start();
    // With running probes in every slot a ping gets 503. Here the slots are held by silent
    // connections, and the ping must be served, at the latest shortly after the head time has
    // passed.
    EXPECT_EQ(b.send("GET", "/ping", {{"Origin", EXT}}).status, 200);
    EXPECT_LT(t.elapsed(), IntegrationServer::HEAD_TIMEOUT_MS + 2000);
    // Starts at 1, because the first connection still belongs to the dripping thread.
    for (std::size_t i = 1; i < idle.size(); ++i) {
        const RawReply r = idle[i]->read_reply(3000);
        EXPECT_TRUE(r.closed) << i;
        EXPECT_EQ(r.status, i % 2 ? 408 : 0) << i;  // a started head is told why
    }
    // Ends the loop early, so the join does not wait for the rest of the head.
    dripping = false;
    drip.join();
    const RawReply dripped = idle.front()->read_reply(3000);
    EXPECT_TRUE(dripped.closed);
    // The first connection has an even number but did start a head, so it is told about the
    // time-out like the odd ones. Bytes that kept coming did not extend its time.
    EXPECT_EQ(dripped.status, 408);
}
