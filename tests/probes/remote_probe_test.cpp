/*
 * Tests how the name and size of a remote file are found: a HEAD first, then a GET for one byte
 * when the HEAD left something open, with the last part of the link's path as the name of last
 * resort and 0 as the size when none is known. The tests run against local servers and check both
 * the returned pair and, where it matters, the requests that arrived. The scripted server and the
 * raw listener work on threads of their own, so what they record is guarded by a mutex or atomic,
 * and their destructors stop and join the thread.
 */
#include "probes/remote_probe.h"


#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <httplib.h>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "support/qt_printers.h"
#include "support/test_http_server.h"
#include "support/test_sockets.h"

using namespace tolv;
using tolv::test::NginxServer;
using tolv::test::TestHttpServer;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test cannot distort the limits
// checked with it.
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A small server whose every answer the test writes itself (HEAD and GET reach the same
// handler; req.method tells them apart). Records method, path and headers of each request.
class ScriptedServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // The handler is copied into the route, so the caller's own may go away. The host is kept as a
    // bare pointer and must outlive the server, which a string literal does.
    explicit ScriptedServer(Handler handler, const char* host = "127.0.0.1") : host_(host) {
        server_.Get(".*", [this, handler](const httplib::Request& req, httplib::Response& res) {
            {
                // The lock covers only the recording. The handler runs outside it, so a slow
                // answer does not block seen().
                std::lock_guard g(lock_);
                seen_.push_back(req);
            }
            handler(req, res);
        });
        // Binding happens here and not on the thread, so port_ is known before url() can be
        // called.
        port_ = server_.bind_to_any_port(host_);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits at most 200 times 5 ms, about one second, for the listening to start, since a
        // stop() that came earlier would be lost and the join in the destructor would hang.
        for (int i = 0; i < 200 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // stop() makes listen_after_bind() return, and only then can the join finish.
    ~ScriptedServer() {
        server_.stop();
        thread_.join();
    }
    // The path goes in last, so no later arg() call can take a percent escape in it, such as the
    // %20 in "/files/My%20Report.pdf", for a place marker.
    QString url(const std::string& path) const {
        return QStringLiteral("http://%1:%2%3")
            .arg(QString::fromLatin1(host_))
            .arg(port_)
            .arg(QString::fromStdString(path));
    }
    // Returns a copy made under the lock, so a test can walk through it while the server thread
    // adds more.
    std::vector<httplib::Request> seen() const {
        std::lock_guard g(lock_);
        return seen_;
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& r : seen()) out.push_back(r.method);
        return out;
    }

  private:
    const char* host_;
    httplib::Server server_;
    // Started in the constructor's body, when the members declared below it already exist, and
    // joined in the destructor's body, before they are destroyed.
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    std::vector<httplib::Request> seen_;
};

// A TCP listener that counts connections and either closes each one at once or holds it open
// without a word (a server that hangs).
class MuteListener {
  public:
    // Binds to port 0, so the system picks a free port, and getsockname() reads back which one.
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns.
    explicit MuteListener(bool hang) : hang_(hang) {
        fd_ = test::open_tcp_socket();
        sockaddr_in a = test::loopback_address(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            std::vector<test::socket_t> held;
            while (!stop_) {
                // Waits in short turns so that stop_ is looked at again even when nobody connects;
                // a bare accept() would block and keep the destructor's join waiting.
                if (!test::wait_readable(fd_, 50)) continue;
                const test::socket_t c = ::accept(fd_, nullptr, nullptr);
                if (c == test::NO_SOCKET) continue;
                // Counted before the socket is closed, so a client that has seen the close finds
                // its connection in the count.
                ++connections_;
                if (hang_)
                    held.push_back(c);
                else
                    test::close_tcp_socket(c);
            }
            // Held connections stay open until the listener is stopped, so the client's own time
            // limit has to end its wait.
            for (test::socket_t c : held) test::close_tcp_socket(c);
        });
    }
    // The listening socket is closed after the join, because the thread uses it until then.
    ~MuteListener() {
        stop_ = true;
        thread_.join();
        test::close_tcp_socket(fd_);
    }
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path); }
    int connections() const { return connections_; }

  private:
    bool hang_;
    test::socket_t fd_ = test::NO_SOCKET;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
};

// Carries only the extended form: %C3%A9 is the UTF-8 encoding of é, so the name is résumé.pdf.
const std::string RESUME_CD = "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf";

}  // namespace

TEST(FilenameFromDisposition, Forms) {
    struct Case {
        const char* value;
        QString expected;
    };
    // The extended form wins even when the plain one comes first. An empty charset is read as
    // UTF-8, so %E2%82%AC gives the euro sign, while a lone %FF is not valid UTF-8 and becomes the
    // replacement character. In 50%off the letters after the percent sign are not two hex digits,
    // so the text stays as it is. Parameter names match in either case, with spaces allowed around
    // the equals sign, and a semicolon inside quotes does not end the value.
    const std::vector<Case> cases = {
        {"", ""},
        {"inline", ""},
        {"attachment; filename=\"setup.exe\"", "setup.exe"},
        {"attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", QStringLiteral("r\u00e9sum\u00e9.pdf")},
        // A language tag between the quotes: not the extended form, and no plain parameter.
        {"attachment; filename*=UTF-8'en'file.txt", ""},
        {"attachment; filename=\"fallback.pdf\"; filename*=UTF-8''real%20name.pdf", "real name.pdf"},
        {"attachment; FILENAME*  =  utf-8''a.txt", "a.txt"},
        {"attachment; filename*=''%E2%82%AC.txt", QStringLiteral("\u20ac.txt")},
        {"attachment; filename*=UTF-8''\"quoted.txt\"", "quoted.txt"},
        {"attachment; filename*=UTF-8''%FF.bin", QStringLiteral("\ufffd.bin")},
        {"attachment; filename*=UTF-8''50%off.pdf", "50%off.pdf"},
        {"attachment; filename=\"a;b.txt\"; size=3", "a;b.txt"},
        {"attachment; filename = plain.txt ; size=3", "plain.txt"},
        {"attachment; Filename=my%20file.pdf", "my%20file.pdf"},  // the plain form is not decoded
    };
    for (const auto& c : cases)
        EXPECT_EQ(remote::filename_from_disposition(QString::fromUtf8(c.value)), c.expected) << c.value;
}

// The HEAD gives both the length and a name, so nothing is left open and no GET may follow.
TEST(RemoteProbe, HeadAloneWhenItAnswersEverything) {
    TestHttpServer srv(1048576);
    srv.set_content_disposition("attachment; filename=\"setup.exe\"");
    const auto [name, size] = probe_remote_file(srv.url("/download?id=7"));
    EXPECT_EQ(name, "setup.exe");
    EXPECT_EQ(size, 1048576);
    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "HEAD");
}

// In each case the HEAD is refused or lacks the size or the name, so the probe must go on to a
// GET.
TEST(RemoteProbe, RangedGetFillsWhatTheHeadLeftOpen) {
    struct Case {
        const char* what;
        ScriptedServer::Handler handler;
        QString path;
        QString name;
        qint64 size;
    };
    const std::vector<Case> cases = {
        {"HEAD refused with 405: the size from Content-Range",
         [](const httplib::Request& req, httplib::Response& res) {
             if (req.method == "HEAD") {
                 res.status = 405;
                 return;
             }
             // The partial answer carries one byte, so its own length would be wrong as the size;
             // the total after the slash is what counts.
             res.set_content(std::string(2048, 'b'), "application/octet-stream");  // answered 206 bytes 0-0/2048
         },
         "/files/tool.bin", "tool.bin", 2048},
        {"HEAD without a length, server ignores the range: the whole length",
         [](const httplib::Request& req, httplib::Response& res) {
             if (req.method == "HEAD") {
                 res.status = 200;
                 return;
             }
             // Setting the status by hand makes the server ignore the range. Where a handler
             // leaves it alone, as in the case above, the answer is a 206.
             res.status = 200;
             res.set_content(std::string(5000, 'a'), "application/octet-stream");
         },
         "/a/data.csv", "data.csv", 5000},
        {"a 403 HEAD with a long HTML page: neither its length nor anything else counts",
         [](const httplib::Request& req, httplib::Response& res) {
             // Taking anything from this refusal would give the name denied.html and the size
             // 40000.
             if (req.method == "HEAD") {
                 res.status = 403;
                 res.set_header("Content-Disposition", "attachment; filename=\"denied.html\"");
                 res.set_content(std::string(40000, 'h'), "text/html");
                 return;
             }
             res.set_header("Content-Disposition", "attachment; filename=\"real.iso\"");
             res.set_content(std::string(777, 'i'), "application/octet-stream");
         },
         "/get/x", "real.iso", 777},
        {"error answers to both: nothing from either, the name from the link",
         [](const httplib::Request&, httplib::Response& res) {
             // Neither login.html nor 40000 may come through. The link supplies the name, with its
             // query dropped and %20 decoded to a space.
             res.status = 403;
             res.set_header("Content-Disposition", "attachment; filename=\"login.html\"");
             res.set_content(std::string(40000, 'h'), "text/html");
         },
         "/files/My%20Report.pdf?x=1", "My Report.pdf", 0},
        {"a 416 for the range: its Content-Range size does not count",
         [](const httplib::Request& req, httplib::Response& res) {
             if (req.method == "HEAD") {
                 res.status = 404;
                 return;
             }
             res.status = 416;
             res.set_header("Content-Range", "bytes */99999");
         },
         "/gone.zip", "gone.zip", 0},
        {"HEAD gives the size, the GET the name",
         [](const httplib::Request& req, httplib::Response& res) {
             // The library answers the range itself: 206 with bytes 0-0/4096.
             if (req.method == "GET") res.set_header("Content-Disposition", RESUME_CD);
             // The HEAD gets the length 4096 but no name. That alone is reason enough for a GET,
             // although the link could have supplied "dl".
             res.set_content(std::string(4096, 'p'), "application/pdf");
         },
         "/dl?f=1", QStringLiteral("r\u00e9sum\u00e9.pdf"), 4096},
    };
    for (const auto& c : cases) {
        ScriptedServer srv(c.handler);
        const auto [name, size] = probe_remote_file(srv.url(c.path.toStdString()));
        EXPECT_EQ(name, c.name) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
        EXPECT_EQ(srv.methods(), (std::vector<std::string>{"HEAD", "GET"})) << c.what;
        const auto seen = srv.seen();
        // An if and not an ASSERT, which would end the whole test and skip the remaining cases.
        // The check above has already reported a wrong count.
        if (seen.size() == 2) {
            EXPECT_EQ(seen[1].get_header_value("Range"), "bytes=0-0") << c.what;
        }
    }
}

TEST(RemoteProbe, SendsOnlyTheGivenNonEmptyHeaders) {
    TestHttpServer srv(1000);
    // With a name and a length in the HEAD's answer the probe stops there, so there is a single
    // request whose headers need checking.
    srv.set_content_disposition("attachment; filename=\"a.bin\"");
    probe_remote_file(srv.url(), {{"User-Agent", "TestAgent/1"}, {"X-Empty", ""}, {"Cookie", "sid=1"}});
    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& h = reqs[0].headers;
    EXPECT_EQ(h.at("user-agent"), "TestAgent/1");
    EXPECT_EQ(h.at("cookie"), "sid=1");
    EXPECT_EQ(h.count("x-empty"), 0u);
    EXPECT_EQ(h.count("accept-language"), 0u);  // the program's default headers are not added
}

// The probe goes from /start to /hop on the same host and then to the target on another one.
// Headers tied to the first host must survive the first step and be gone after the second, while
// the User-Agent goes all the way.
TEST(RemoteProbe, RedirectToAnotherHostLosesCookieAndReferer) {
    ScriptedServer target(
        [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"moved.zip\"");
            res.set_content(std::string(3000, 'z'), "application/zip");
        },
        "127.0.0.2");
    // The origin's handler holds this string by reference. It is declared before origin, so it is
    // still there when origin's destructor joins the server thread.
    const std::string target_url = target.url("/real/moved.zip").toStdString();
    ScriptedServer origin([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/start")
            res.set_redirect("/hop", 302);  // same host first
        else
            res.set_redirect(target_url, 302);
    });
    const QVariantMap headers = {{"Cookie", "sid=secret"},
                                 {"Referer", "https://site.example/page"},
                                 {"Authorization", "Bearer t"},
                                 {"User-Agent", "TestAgent/1"}};
    const auto [name, size] = probe_remote_file(origin.url("/start"), headers);
    EXPECT_EQ(name, "moved.zip");
    EXPECT_EQ(size, 3000);

    const auto at_origin = origin.seen();
    // Two requests here and one at the target are a single HEAD passed along; the target answers
    // with name and size, so no GET follows.
    ASSERT_EQ(at_origin.size(), 2u);  // /start, then /hop on the same host, with the cookie
    EXPECT_EQ(at_origin[1].path, "/hop");
    EXPECT_EQ(at_origin[1].get_header_value("Cookie"), "sid=secret");
    EXPECT_EQ(at_origin[1].get_header_value("Referer"), "https://site.example/page");

    const auto at_target = target.seen();
    ASSERT_EQ(at_target.size(), 1u);
    EXPECT_EQ(at_target[0].get_header_value("User-Agent"), "TestAgent/1");
    EXPECT_FALSE(at_target[0].has_header("Cookie"));
    EXPECT_FALSE(at_target[0].has_header("Referer"));
    EXPECT_FALSE(at_target[0].has_header("Authorization"));
}

// The server redirects to a local file. Had the probe followed, the size would be the file's 14
// bytes and not 0.
TEST(RemoteProbe, OnlyWebRedirectsAreFollowed) {
    QTemporaryDir dir;
    QFile secret(dir.filePath(QStringLiteral("secret.txt")));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("do not read me");
    secret.close();
    const std::string file_url = "file://" + secret.fileName().toStdString();
    ScriptedServer srv([&](const httplib::Request&, httplib::Response& res) { res.set_redirect(file_url, 302); });
    const auto [name, size] = probe_remote_file(srv.url("/files/report.pdf"));
    EXPECT_EQ(name, "report.pdf");  // from the link itself, not from the local file
    EXPECT_EQ(size, 0);
}

TEST(RemoteProbe, HugeFileWithoutRangesIsNotRead) {
    const std::int64_t GIB = 1ll << 30;
    TestHttpServer srv(GIB);
    // With the HEAD refused, the size can only come from the GET's headers, and the probe must
    // hang up without taking in the 1 GiB body.
    srv.faults().accept_ranges = false;  // HEAD is refused, the GET answers 200 with the whole file
    const auto t = Clock::now();
    const auto [name, size] = probe_remote_file(srv.url("/big/disk.img"));
    EXPECT_LT(seconds_since(t), 1.0);
    EXPECT_EQ(name, "disk.img");
    EXPECT_EQ(size, GIB);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what the server still pushes out
    // The limit is 33554432 bytes, about 3 % of the file. It leaves room for what the server had
    // already handed to the socket buffers when the probe hung up.
    EXPECT_LT(srv.bytes_sent(), 32ll << 20) << "the probe kept reading the body";
}

TEST(RemoteProbe, GetEndsAtItsHeadersWhenTheBodyStalls) {
    ScriptedServer srv([](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "HEAD") {
            res.status = 405;
            return;
        }
        res.status = 200;
        // The headers announce 10000000 bytes, but the first byte comes only after 1.5 s. A probe
        // that waited for any of the body would miss the 1 s limit below.
        res.set_content_provider(10'000'000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return sink.write("x", 1);
        });
    });
    const auto t = Clock::now();
    const auto [name, size] = probe_remote_file(srv.url("/slow.bin"));
    // Measured before srv is destroyed, since its join may have to wait until the sleeping
    // provider returns.
    EXPECT_LT(seconds_since(t), 1.0);
    EXPECT_EQ(size, 10'000'000);
    EXPECT_EQ(name, "slow.bin");
}

// A HEAD that gets no HTTP answer at all is treated differently from one refused with a status
// such as 405: no GET follows, and the name comes from the link.
TEST(RemoteProbe, FailedHeadEndsTheProbe) {
    {
        MuteListener closing(/*hang=*/false);
        const auto [name, size] = probe_remote_file(closing.url(QStringLiteral("/dir/file.iso")));
        EXPECT_EQ(name, "file.iso");
        EXPECT_EQ(size, 0);
        EXPECT_EQ(closing.connections(), 1) << "a GET was sent after the HEAD failed";
    }
    {
        MuteListener hanging(/*hang=*/true);
        const auto t = Clock::now();
        // The last argument is the time limit. The listener never answers, so without it the call
        // would hang; the 3 s bound leaves slack above it.
        const auto [name, size] = probe_remote_file(hanging.url(QStringLiteral("/x/y/archive.7z")), {}, 1);
        EXPECT_LT(seconds_since(t), 3.0);
        EXPECT_EQ(name, "archive.7z");
        EXPECT_EQ(size, 0);
        EXPECT_EQ(hanging.connections(), 1);
    }
    // Nothing listens; a malformed link sends nothing at all.
    const tolv::test::RefusingPort closed;
    ASSERT_GT(closed.port(), 0);
    const int port = closed.port();
    EXPECT_EQ(probe_remote_file(QStringLiteral("http://127.0.0.1:%1/pub/setup.msi").arg(port)),
              (RemoteFileInfo{QStringLiteral("setup.msi"), 0}));
    EXPECT_EQ(probe_remote_file(QStringLiteral("ftp://127.0.0.1/pub/a.txt")).second, 0);
    // The path is just "/", so there is no last part to take a name from and the name is empty.
    EXPECT_EQ(probe_remote_file(QStringLiteral("http://127.0.0.1:%1/").arg(port)).first, QString());
}

TEST(RemoteProbe, RealServers) {
    QTemporaryDir root;
    QDir(root.path()).mkpath(QStringLiteral("dl"));
    // The two files differ in size, so an answer for the wrong one would show.
    ASSERT_TRUE(tolv::test::write_pattern_file(root.filePath(QStringLiteral("dl/cv.pdf")), 123456));
    ASSERT_TRUE(tolv::test::write_pattern_file(root.filePath(QStringLiteral("My Report.pdf")), 2222));
    // A Windows program under wine cannot start this machine's nginx and python3 (it would give
    // them Windows paths): the in-process folder server plays each there, in its manner.
#ifdef _WIN32
    tolv::test::FolderHttpServer nginx(root.path());
    nginx.add_header("/dl/", "Content-Disposition", RESUME_CD);
#else
    // The quotes around %1 are needed because the header value contains a semicolon, which would
    // otherwise end the nginx directive early.
    NginxServer nginx(root.path(), QString(),
                      QStringLiteral("    location /dl/ { add_header Content-Disposition \"%1\"; }\n")
                          .arg(QString::fromStdString(RESUME_CD)));
#endif
    ASSERT_TRUE(nginx.ok()) << nginx.error().toStdString();
    EXPECT_EQ(probe_remote_file(nginx.url(QStringLiteral("dl/cv.pdf"))),
              (RemoteFileInfo{QStringLiteral("r\u00e9sum\u00e9.pdf"), 123456}));
    // This file lies outside /dl/, so no Content-Disposition is sent and the name is the decoded
    // last part of the link without its query.
    EXPECT_EQ(probe_remote_file(nginx.url(QStringLiteral("My%20Report.pdf?x=1"))),
              (RemoteFileInfo{QStringLiteral("My Report.pdf"), 2222}));
    // nginx's 404 page has a length of its own; it is not the file's size.
    EXPECT_EQ(probe_remote_file(nginx.url(QStringLiteral("missing/lost.zip"))),
              (RemoteFileInfo{QStringLiteral("lost.zip"), 0}));

#ifdef _WIN32
    tolv::test::FolderHttpServer py(root.path(), tolv::test::FolderHttpServer::Manner::Python);
#else
    tolv::test::PythonHttpServer py(root.path());
#endif
    ASSERT_TRUE(py.ok()) << py.error().toStdString();
    // This server sends no Content-Disposition, so the file that was résumé.pdf above is now named
    // after the link.
    EXPECT_EQ(probe_remote_file(py.url(QStringLiteral("dl/cv.pdf"))),
              (RemoteFileInfo{QStringLiteral("cv.pdf"), 123456}));
}
