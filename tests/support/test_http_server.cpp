#include "support/test_http_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <httplib.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "support/test_sockets.h"

#ifdef __linux__
#include <csignal>

#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tolv::test {

namespace {

// The most one content provider call sends. Pacing and the closing check happen once per piece, so
// this also sets how coarse a slow transfer is: at 65536 bytes a second, one piece goes out each
// second.
constexpr std::size_t PIECE = 64 * 1024;

// Each byte depends on its absolute offset and the seed alone, so a range can be produced without
// the bytes before it, and pieces may be made in any order by several threads.
void fill_pattern(char* out, std::int64_t offset, std::size_t n, std::uint32_t seed) {
    for (std::size_t i = 0; i < n; ++i) out[i] = pattern_byte(offset + static_cast<std::int64_t>(i), seed);
}

// Probes with a real connection and drops it at once; the listening server sees a client that
// sends nothing.
bool can_connect(int port) {
    const auto fd = tolv::test::open_tcp_socket();
    const bool ok = tolv::test::connect_loopback(fd, port);
    tolv::test::close_tcp_socket(fd);
    return ok;
}

// Polls about every 20 ms until the port answers, the process ends or `ms` runs out. The last two
// both give false, and the callers then try another port.
bool wait_listening(int port, QProcess& proc, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Asked before the connection attempt: if the child has ended because another program
        // holds the port, that program's answer must not count as ours.
        if (proc.state() == QProcess::NotRunning) return false;
        if (can_connect(port)) return true;
        QThread::msleep(20);
    }
    return false;
}

// A server this program starts ends with it. When the program dies without its destructors (a
// crash, or the test runner's kill at the time limit) the server is sent SIGTERM instead of
// living on with its port, and it keeps none of the program's open files: a lock the runner
// took, or its log, stays with the program.
void tie_to_this_program([[maybe_unused]] QProcess& proc) {
#ifdef __linux__
    // Runs in the child between fork and exec, so it has to be set before start() and does nothing
    // but plain system calls. Descriptors from 3 up are marked close-on-exec, not closed, so Qt
    // can still use its own until the exec. The death signal follows the thread that started the
    // child, so that thread should live as long as the server is needed.
    proc.setChildProcessModifier([] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    });
#endif
}

// Asks politely first and kills only after 3 seconds, so a stuck server costs about 5 seconds at
// worst. A process that never started returns at once, so destructors may call this after a failed
// constructor.
void stop_process(QProcess& proc) {
    if (proc.state() == QProcess::NotRunning) return;
    proc.terminate();
    if (!proc.waitForFinished(3000)) {
        proc.kill();
        proc.waitForFinished(2000);
    }
}

}  // namespace

// Takes "bytes=a-b" and "bytes=a-"; the suffix form "bytes=-500" and lists with a comma are
// refused. The end is cut to the file: with size 1000, "bytes=900-2000" gives 900 to 999.
// "bytes=1000-" gives a = 1000, b = 999 and so false, and an empty file has no valid range. `a`
// and `b` may have been changed even when the result is false.
bool parse_range(const std::string& v, std::int64_t size, std::int64_t& a, std::int64_t& b) {
    if (v.rfind("bytes=", 0) != 0) return false;
    const std::string range = v.substr(6);
    const auto dash = range.find('-');
    if (dash == std::string::npos || dash == 0 || range.find(',') != std::string::npos) return false;
    // stoll throws when there are no digits or the number does not fit 64 bits; both count as a
    // range that cannot be met.
    try {
        a = std::stoll(range.substr(0, dash));
        b = dash + 1 < range.size() ? std::stoll(range.substr(dash + 1)) : size - 1;
    } catch (...) {
        return false;
    }
    b = std::min(b, size - 1);
    return a >= 0 && a <= b;
}

// `length` must not be negative. The array starts uninitialised because fill_pattern writes every
// byte of it.
QByteArray pattern_bytes(std::int64_t offset, std::int64_t length, std::uint32_t seed) {
    QByteArray out(static_cast<qsizetype>(length), Qt::Uninitialized);
    fill_pattern(out.data(), offset, static_cast<std::size_t>(length), seed);
    return out;
}

// On failure `first_bad`, if given, gets the offset of the first difference: for an expected size
// of 100, a correct file of only 80 bytes reports 80, and one of 120 reports 100. A file that
// cannot be opened reports 0. On success it is left as it was.
bool file_matches_pattern(const QString& path, std::int64_t size, std::uint32_t seed, std::int64_t* first_bad) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (first_bad) *first_bad = 0;
        return false;
    }
    std::vector<char> buf(1 << 20);
    std::int64_t pos = 0;
    while (true) {
        const qint64 n = f.read(buf.data(), static_cast<qint64>(buf.size()));
        // A read error ends the loop like the end of the file does; the size check below then
        // reports it as a short file.
        if (n <= 0) break;
        for (qint64 i = 0; i < n; ++i) {
            // The size is tested first, so a surplus byte is wrong even if it continues the
            // pattern.
            if (pos + i >= size || buf[static_cast<std::size_t>(i)] != pattern_byte(pos + i, seed)) {
                if (first_bad) *first_bad = pos + i;
                return false;
            }
        }
        pos += n;
    }
    if (pos != size) {
        if (first_bad) *first_bad = pos;
        return false;
    }
    return true;
}

// Works in pieces of 1 MiB with a shorter last one: 2,500,000 bytes go out as 1048576, 1048576 and
// 402848. A size of 0 leaves an empty file and returns true.
bool write_pattern_file(const QString& path, std::int64_t size, std::uint32_t seed) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    std::vector<char> buf(1 << 20);
    for (std::int64_t pos = 0; pos < size;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size - pos));
        fill_pattern(buf.data(), pos, n, seed);
        if (f.write(buf.data(), static_cast<qint64>(n)) != static_cast<qint64>(n)) return false;
        pos += static_cast<std::int64_t>(n);
    }
    return true;
}

// Reads through the device, so a large file is not held in memory. The result is lower-case hex,
// or an empty string when the file cannot be opened or read.
QString sha256_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    if (!h.addData(&f)) return {};
    return QString::fromLatin1(h.result().toHex());
}

// Binding to port 0 lets the system choose, and getsockname tells what it chose. The socket is
// closed again so that a server can bind the port, which leaves a moment in which another program
// may take it; this is why the callers retry with a new port. Returns 0 on failure.
int free_port() {
    const auto fd = tolv::test::open_tcp_socket();
    if (fd == tolv::test::NO_SOCKET) return 0;
    sockaddr_in a = tolv::test::loopback_address(0);
    int port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    tolv::test::close_tcp_socket(fd);
    return port;
}

// ---- TestHttpServer ----------------------------------------------------------

bool TestHttpServer::take(std::atomic<int>& counter) {
    // Spends one from a fault's countdown, so a counter of n hits exactly n requests however many
    // run at once. A failed exchange reloads `v`: with the counter at 1 and two threads, one gets
    // true and the other then sees 0 and gets false. Zero or less means the fault is off.
    int v = counter.load();
    while (v > 0) {
        if (counter.compare_exchange_weak(v, v - 1)) return true;
    }
    return false;
}

TestHttpServer::TestHttpServer(std::int64_t size, std::uint32_t seed)
    : server_(std::make_unique<httplib::Server>()), size_(size), seed_(seed) {
    // The library keeps a pool thread on a connection for as long as it is open, even while it is
    // slow or stalled. With fewer threads than parallel connections, some would wait unserved and
    // distort the test.
    server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
    // An idle connection gives its pool thread back after a second.
    server_->set_keep_alive_timeout(1);
    server_->set_keep_alive_max_count(1000);
    // We answer ranges ourselves (and sometimes wrongly, on purpose): hide them from the library.
    server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        // Only the parsed ranges go; the Range header itself stays and is read below. With them
        // left in, the library would apply the range again to a body that is already a part.
        const_cast<httplib::Request&>(req).ranges.clear();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Called on several pool threads at once. The order of the checks matters: a request uses up
    // only the fault counters it reaches, so a redirected or refused one leaves the later faults
    // for the next request.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RequestRecord rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.target = req.target;
        rec.range = req.get_header_value("Range");
        rec.remote_port = req.remote_port;
        // Names are stored in lower case, so tests look them up that way whatever the client sent.
        // If a header is repeated, the last value seen stays.
        for (const auto& [k, v] : req.headers) {
            std::string key = k;
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            rec.headers[key] = v;
        }
        std::string type, disposition, redirect, etag, last_modified;
        std::map<std::string, std::string> file_headers;
        {
            // Settings are copied under the lock, so an answer uses one consistent set and sending
            // needs no lock. The request is logged here, before any early return, so redirects and
            // refusals show up in requests() too.
            std::lock_guard g(lock_);
            // Connections are told apart by the client's port and numbered from 1 as they first
            // appear: ports 50001, 50002, 50001 give 1, 2, 1. try_emplace keeps the number of a
            // port already known.
            rec.connection =
                connection_numbers_.try_emplace(rec.remote_port, static_cast<int>(connection_numbers_.size()) + 1)
                    .first->second;
            // With 3, connections 3, 6, 9 and so on are slow for all their requests; 0 makes none
            // slow.
            const int every = faults_.slow_connection_every.load();
            rec.slow = every > 0 && rec.connection % every == 0;
            requests_.push_back(rec);
            type = content_type_;
            disposition = disposition_;
            etag = etag_;
            last_modified = last_modified_;
            file_headers = file_headers_;
            auto it = redirects_.find(req.path);
            if (it != redirects_.end()) redirect = it->second;
        }
        if (!redirect.empty()) {
            res.set_redirect(redirect, 302);
            return;
        }
        const bool head = req.method == "HEAD";
        if (head && faults_.head_status.load() != 0) {
            res.status = faults_.head_status.load();
            return;
        }
        // The library puts "Accept-Ranges: bytes" on every HEAD answer; a server that does not
        // advertise ranges therefore refuses HEAD, and clients learn from the GET answer.
        if (head && !(faults_.accept_ranges.load() && faults_.advertise_ranges.load())) {
            res.status = 405;
            return;
        }
        // Shared by the cap on parallel answers and the range fault with status 503, so both can
        // carry Retry-After.
        const auto busy = [this, &res] {
            res.status = 503;
            if (const int after = faults_.retry_after_s.load(); after > 0)
                res.set_header("Retry-After", std::to_string(after));
            res.set_content("busy", "text/plain");
        };
        // An answer to a GET is in progress until its body is sent (or the handler gives up).
        std::shared_ptr<void> flight;
        if (!head) {
            const int now = ++in_flight_;
            // A shared pointer runs its deleter even when it holds null, so it serves as a counter
            // guard. The copy captured by `send` keeps the answer counted after this handler
            // returns; the count falls when the last copy goes, on every path out.
            flight = std::shared_ptr<void>(nullptr, [this](void*) { --in_flight_; });
            // `now` includes this request: with a cap of 2, the third at once sees 3 and is
            // refused. It returns before the peak is updated, so refused requests do not raise it.
            if (const int cap = faults_.max_in_flight.load(); cap > 0 && now > cap) {
                ++turned_away_;
                busy();
                return;
            }
            // Only ever raises the peak. A failed exchange reloads `peak`, and the loop stops once
            // another thread has stored a value at least as high.
            int peak = peak_in_flight_.load();
            while (now > peak && !peak_in_flight_.compare_exchange_weak(peak, now)) {
            }
        }
        // Counts GETs that got past redirects and the cap. With get_status_after at 2 and
        // get_status_count at 1, GETs 1 and 2 are served, the third fails and the fourth is served
        // again. take() stands last in the conditions so that earlier requests do not use up the
        // count.
        const int get_number = head ? 0 : ++gets_seen_;
        if (!head && get_number > faults_.get_status_after.load() && take(faults_.get_status_count)) {
            res.status = faults_.get_status_code.load();
            res.set_content("server trouble", "text/plain");
            return;
        }
        // A sign-in page with status 200, as a captive network gives: the client can tell it from
        // the file only by type, length or content.
        if (!head && get_number > faults_.get_status_after.load() && take(faults_.get_html_count)) {
            res.status = 200;
            res.set_content("<html><body>Please sign in to continue</body></html>", "text/html; charset=utf-8");
            return;
        }
        // Read once, so the range, the headers and the body agree even if a test changes the size
        // meanwhile.
        const std::int64_t total = size_.load();
        std::int64_t first = 0, last = total - 1;
        bool ranged = false;
        bool cut = false;
        bool encoded = false, long_body = false, overrun = false;
        // With accept_ranges off, a Range header is ignored and the whole file goes out with 200.
        // The three faults that follow each return, so one request spends at most one of them.
        if (!head && !rec.range.empty() && faults_.accept_ranges.load()) {
            if (take(faults_.range_403_count)) {
                res.status = 403;
                res.set_content("forbidden", "text/plain");
                return;
            }
            if (take(faults_.range_status_count)) {
                if (faults_.range_status_code.load() == 503) {
                    busy();
                    return;
                }
                res.status = faults_.range_status_code.load();
                res.set_content("range trouble", "text/plain");
                return;
            }
            if (take(faults_.range_html_count)) {
                res.status = 200;
                res.set_content("<html><body>Please sign in</body></html>", "text/html; charset=utf-8");
                return;
            }
            const std::string if_range = req.get_header_value("If-Range");
            // An If-Range that matches neither validator means the client's part belongs to
            // another file, so it gets the whole file with 200. ignore_if_range serves the part
            // regardless.
            const bool stale = !if_range.empty() && if_range != etag && if_range != last_modified &&
                               !faults_.ignore_if_range.load();
            // take() runs first, so range_as_200_count is spent even on a request that is stale
            // anyway.
            if (!take(faults_.range_as_200_count) && !stale) {
                if (!parse_range(rec.range, total, first, last)) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(total));
                    return;
                }
                // Starts the part 4096 bytes late, and Content-Range says so: a request for 0-9999
                // is answered with 4096-9999, 5904 bytes. A client notices by comparing that
                // header with what it asked for.
                if (take(faults_.wrong_range_count)) first = std::min(last, first + 4096);
                encoded = take(faults_.encoded_range_count);
                long_body = take(faults_.long_range_count);
                overrun = take(faults_.overrun_range_count);
                ranged = true;
                cut = take(faults_.short_range_count);
            }
        } else if (!head && rec.range.empty()) {
            // Cuts only GETs without a Range header; ranged ones have their own counter above.
            cut = take(faults_.short_get_count);
        }
        // With advertise_ranges off and accept_ranges on, ranges still work but the client is not
        // told.
        if (faults_.accept_ranges.load() && faults_.advertise_ranges.load()) res.set_header("Accept-Ranges", "bytes");
        if (!disposition.empty()) res.set_header("Content-Disposition", disposition);
        if (!etag.empty()) res.set_header("ETag", etag);
        if (!last_modified.empty()) res.set_header("Last-Modified", last_modified);
        // Only answers that get this far carry the validators and the extra headers; redirects and
        // the error pages above have returned already.
        for (const auto& [name, value] : file_headers) res.set_header(name, value);
        res.status = ranged ? 206 : 200;
        if (ranged)
            res.set_header("Content-Range",
                           "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
        const std::int64_t span = std::max<std::int64_t>(0, last - first + 1);
        // For a span of 1000, an encoded answer has 1100 bytes and a long or overrun one 5096;
        // `encoded` wins when several are set. The surplus of the last two goes on with the file's
        // own pattern, so only the length gives it away.
        const std::int64_t length = encoded ? span + 100 : long_body || overrun ? span + 4096 : span;
        // Where the sender stops. When short_bytes is not below `length`, nothing is cut.
        const std::int64_t limit = cut ? std::min(length, faults_.short_bytes.load()) : length;
        // The body is not really gzip, just the pattern of another seed under that label.
        if (encoded) res.set_header("Content-Encoding", "gzip");
        const std::uint32_t body_seed = encoded ? seed_.load() + 7 : seed_.load();
        const auto started = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
        const bool slow = rec.slow;
        // Runs after the handler has returned, so it captures values and no local by reference.
        // `off` counts from the start of this body, and `first + off` is the place in the file.
        // Returning false makes the library drop the connection.
        auto send = [this, first, limit, started, slow, body_seed, flight](std::int64_t off, std::int64_t want,
                                                                      httplib::DataSink& sink) {
            if (off >= limit) return false;  // cut off: close the connection mid-body
            const std::int64_t n = std::min<std::int64_t>({want, static_cast<std::int64_t>(PIECE), limit - off});
            // Read for every piece, so a test can change the speed in the middle of a body.
            const std::int64_t rate = slow ? faults_.slow_connection_bps.load() : faults_.rate_bps.load();
            // Each piece is due at a time counted from the start of the answer: at 65536 bytes a
            // second, offset 131072 is due after 2 seconds. Delays in writing therefore do not add
            // up, and the first piece goes at once.
            if (rate > 0 && !pause_until(*started + std::chrono::microseconds(off * 1'000'000 / rate))) return false;
            // Waits before each piece except the first, so the client always has some data before
            // the stall.
            if (faults_.stall_after_ms.load() > 0 && off > 0 &&
                !pause_until(std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(faults_.stall_after_ms.load())))
                return false;
            thread_local std::vector<char> buf(PIECE);
            fill_pattern(buf.data(), first + off, static_cast<std::size_t>(n), body_seed);
            // Counted before the write: the client may finish (and a test read the count) before
            // write() returns here.
            bytes_sent_ += n;
            if (!sink.write(buf.data(), static_cast<std::size_t>(n))) {
                bytes_sent_ -= n;
                return false;
            }
            return true;
        };
        // With a known length the library sends Content-Length, so a cut body is visibly short of
        // it. Encoded and overrun answers go chunked, so their odd length is not announced; a long
        // one announces it when send_length is on.
        if (faults_.send_length.load() && !encoded && !overrun) {
            res.set_content_provider(static_cast<std::size_t>(length), type,
                                     [send, length](std::size_t off, std::size_t want, httplib::DataSink& sink) {
                                         (void)length;
                                         return send(static_cast<std::int64_t>(off), static_cast<std::int64_t>(want),
                                                     sink);
                                     });
        } else {
            res.set_chunked_content_provider(type, [send, length, limit](std::size_t off, httplib::DataSink& sink) {
                const auto o = static_cast<std::int64_t>(off);
                // Has to come before the limit check: in an uncut body both are equal, and only
                // done() writes the closing chunk. A cut body returns false without it, which lets
                // the client see that the body is incomplete.
                if (o >= length) {
                    sink.done();
                    return true;
                }
                if (o >= limit) return false;
                return send(o, length - o, sink);
            });
        }
    };
    server_->Get(".*", handler);
    // Bound before the thread starts, so port_ and url() are valid when the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits for the listener to run, but gives up after about a second.
    for (int i = 0; i < 200 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// True when `due` was reached, false when the server is closing. A time already past returns true
// at once, unless closing has begun.
bool TestHttpServer::pause_until(std::chrono::steady_clock::time_point due) {
    std::unique_lock lk(closing_lock_);
    return !closing_changed_.wait_until(lk, due, [this] { return closing_; });
}

// The flag is set under the lock, so a sender about to sleep cannot miss it. The waiting senders
// must wake before the join; otherwise a slow or stalled body would hold up the end of the test.
TestHttpServer::~TestHttpServer() {
    {
        std::lock_guard g(closing_lock_);
        closing_ = true;
    }
    closing_changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// `path` brings its own leading slash. It is filled in last, so an escape such as "%20" in it is
// not taken for a placeholder.
QString TestHttpServer::url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
}

// This and the setters below act on requests that arrive later; an answer already under way keeps
// the values it copied.
void TestHttpServer::set_content_type(const std::string& type) {
    std::lock_guard g(lock_);
    content_type_ = type;
}

void TestHttpServer::set_content_disposition(const std::string& value) {
    std::lock_guard g(lock_);
    disposition_ = value;
}

// An empty value removes the header again.
void TestHttpServer::set_file_header(const std::string& name, const std::string& value) {
    std::lock_guard g(lock_);
    if (value.empty())
        file_headers_.erase(name);
    else
        file_headers_[name] = value;
}

// Both change under one lock, so no request sees the new tag with the old date. An empty one is
// left out of the answers.
void TestHttpServer::set_validators(const std::string& etag, const std::string& last_modified) {
    std::lock_guard g(lock_);
    etag_ = etag;
    last_modified_ = last_modified;
}

// `from` must equal the request's whole path; a second call with the same one replaces the target.
void TestHttpServer::add_redirect(const std::string& from, const std::string& to) {
    std::lock_guard g(lock_);
    redirects_[from] = to;
}

// Returns a copy, so the caller can look through it while requests keep arriving.
std::vector<RequestRecord> TestHttpServer::requests() const {
    std::lock_guard g(lock_);
    return requests_;
}

// Clears only the log; connection numbers and the count of GETs go on.
void TestHttpServer::clear_requests() {
    std::lock_guard g(lock_);
    requests_.clear();
}

// ---- a folder, in the manner of nginx or python3 -m http.server -------------------

namespace {

// The C locale keeps day and month names English on every system, as HTTP needs. The text is
// compared as it stands with If-Range, so it must come out the same each time.
QString http_date(const QDateTime& t) {
    return QLocale::c().toString(t.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
}

// Goes by the last suffix in any case: "Report.PDF" is a PDF, while "a.tar.gz" falls to the
// general binary type.
std::string content_type_of(const QString& name) {
    const QString ext = QFileInfo(name).suffix().toLower();
    if (ext == QLatin1String("html") || ext == QLatin1String("htm")) return "text/html";
    if (ext == QLatin1String("txt")) return "text/plain";
    if (ext == QLatin1String("pdf")) return "application/pdf";
    return "application/octet-stream";
}

}  // namespace

// The root is made absolute here, so a later change of the working directory does not move it.
FolderHttpServer::FolderHttpServer(const QString& root, Manner manner, std::int64_t rate_bps)
    : server_(std::make_unique<httplib::Server>()),
      root_(QDir(root).absolutePath()),
      manner_(manner),
      rate_bps_(rate_bps) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Ranges are answered here, as the manner wants, not by the library.
    server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        const_cast<httplib::Request&>(req).ranges.clear();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    if (manner_ == Manner::Python) {
        // The library adds "Accept-Ranges: bytes" to every HEAD answer; python's server never says it.
        server_->set_post_routing_handler(
            [](const httplib::Request&, httplib::Response& res) { res.headers.erase("Accept-Ranges"); });
    }
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Leaves the object without a thread, with port 0 and a message; the destructor copes, since
    // it joins only a thread that was started.
    if (port_ <= 0) {
        port_ = 0;
        error_ = QStringLiteral("the folder server could not bind a port on 127.0.0.1");
        return;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 200 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Wakes the paced senders before the join, for the same reason as in TestHttpServer.
FolderHttpServer::~FolderHttpServer() {
    {
        std::lock_guard g(closing_lock_);
        closing_ = true;
    }
    closing_changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Applies to every path that starts with `path_prefix`, so "/" matches all; where several entries
// match, each is set in the order they were added.
void FolderHttpServer::add_header(const std::string& path_prefix, const std::string& name, const std::string& value) {
    std::lock_guard g(lock_);
    headers_.emplace_back(path_prefix, name, value);
}

QString FolderHttpServer::url(const QString& name) const {
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(name);
}

bool FolderHttpServer::pause_until(std::chrono::steady_clock::time_point due) {
    std::unique_lock lk(closing_lock_);
    return !closing_changed_.wait_until(lk, due, [this] { return closing_; });
}

// The extra headers are set before the file is looked up, so a 404 carries them too.
void FolderHttpServer::serve(const httplib::Request& req, httplib::Response& res) {
    {
        std::lock_guard g(lock_);
        for (const auto& [prefix, name, value] : headers_)
            if (req.path.rfind(prefix, 0) == 0) res.set_header(name, value);
    }
    // req.path is decoded already; a path that climbs out of the folder finds nothing.
    const QString rel = QString::fromStdString(req.path);
    // Only a whole ".." segment counts, so a name like "a..b.txt" is still found. A folder is no
    // file and gets 404, not a listing.
    const bool climbs = rel.split(QLatin1Char('/')).contains(QStringLiteral(".."));
    const QFileInfo file(root_ + rel);
    if (climbs || !file.isFile()) {
        res.status = 404;
        res.set_content(
            "<html>\r\n<head><title>404 Not Found</title></head>\r\n"
            "<body>\r\n<center><h1>404 Not Found</h1></center>\r\n</body>\r\n</html>\r\n",
            "text/html");
        return;
    }
    const std::int64_t total = file.size();
    const QDateTime modified = file.lastModified();
    const std::string last_modified = http_date(modified).toStdString();
    res.set_header("Last-Modified", last_modified);
    std::int64_t first = 0, last = total - 1;
    bool ranged = false;
    if (manner_ == Manner::Nginx) {
        char etag[64];
        // Built from the time in seconds and the size, both in hex: a size of 4096 ends in
        // "-1000". It changes when either does. Two 16-digit numbers, dash and quotes fit the
        // buffer easily.
        std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(modified.toSecsSinceEpoch()),
                      static_cast<unsigned long long>(total));
        res.set_header("ETag", etag);
        res.set_header("Accept-Ranges", "bytes");
        const std::string range = req.get_header_value("Range");
        const std::string if_range = req.get_header_value("If-Range");
        // A client may send back either validator. If neither matches, the whole file goes out
        // with 200, so parts of two versions are not joined.
        const bool current = if_range.empty() || if_range == etag || if_range == last_modified;
        if (req.method != "HEAD" && !range.empty() && current) {
            if (!parse_range(range, total, first, last)) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(total));
                res.set_content("<html><body>416 Requested Range Not Satisfiable</body></html>", "text/html");
                return;
            }
            ranged = true;
        }
    }
    res.status = ranged ? 206 : 200;
    if (ranged)
        res.set_header("Content-Range",
                       "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
    const std::int64_t length = std::max<std::int64_t>(0, last - first + 1);
    // The provider has to be copyable and a QFile is not, so the copies share one. It is opened at
    // the first piece.
    auto in = std::make_shared<QFile>(file.absoluteFilePath());
    const auto started = std::chrono::steady_clock::now();
    res.set_content_provider(
        static_cast<std::size_t>(length), content_type_of(file.fileName()),
        [this, in, first, started](std::size_t off, std::size_t want, httplib::DataSink& sink) {
            if (!in->isOpen() && !in->open(QIODevice::ReadOnly)) return false;
            const auto o = static_cast<std::int64_t>(off);
            // The same pace as in TestHttpServer: a piece at offset o is due o / rate_bps_ seconds
            // after the start.
            if (rate_bps_ > 0 && !pause_until(started + std::chrono::microseconds(o * 1'000'000 / rate_bps_)))
                return false;
            // Offsets count from the start of the part: for a range from 1000, offset 0 reads byte
            // 1000 of the file. The read is bounded by `want`, so a file that grows does not
            // exceed the announced length.
            if (!in->seek(first + o)) return false;
            const QByteArray piece = in->read(static_cast<qint64>(std::min(want, PIECE)));
            if (piece.isEmpty()) return false;  // the file got shorter under us
            return sink.write(piece.constData(), static_cast<std::size_t>(piece.size()));
        });
}

// ---- nginx -------------------------------------------------------------------

NginxServer::NginxServer(const QString& root, const QString& limit_rate, const QString& extra_conf,
                         const QString& http_conf)
    : prefix_(std::make_unique<QTemporaryDir>()), proc_(std::make_unique<QProcess>()) {
    tie_to_this_program(*proc_);
    if (!prefix_->isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return;
    }
    // The full path is tried first, because /usr/sbin is often not on an ordinary user's PATH.
    const QString nginx =
        QFile::exists(QStringLiteral("/usr/sbin/nginx")) ? QStringLiteral("/usr/sbin/nginx") : QStringLiteral("nginx");
    const QString p = prefix_->path();
    QDir().mkpath(p + QStringLiteral("/logs"));
    QDir().mkpath(p + QStringLiteral("/tmp"));
    // The port is part of the configuration, so every attempt picks a new one and writes the file
    // again.
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
        port_ = free_port();
        QString conf;
#ifndef _WIN32
        // Started as root, nginx would hand its workers to another user, who may not be able to
        // read the test's temporary folders.
        if (::geteuid() == 0) conf += QStringLiteral("user root;\n");
#endif
        // "daemon off" keeps nginx as the direct child, so stop_process reaches it. The pid file,
        // logs and temporary paths lie in the private prefix, so no special rights are needed and
        // servers do not clash. `http_conf` lands in the http block; `limit_rate`, for example
        // "100k", and `extra_conf` land in the server block.
        conf += QStringLiteral(
                    "worker_processes 4;\n"
                    "daemon off;\n"
                    "pid %1/nginx.pid;\n"
                    "error_log %1/logs/error.log warn;\n"
                    "events { worker_connections 1024; }\n"
                    "http {\n"
                    "  access_log off;\n"
                    "  sendfile on;\n"
                    "  tcp_nopush on;\n"
                    "  keepalive_requests 100000;\n"
                    "  default_type application/octet-stream;\n"
                    "  client_body_temp_path %1/tmp/body;\n"
                    "  proxy_temp_path %1/tmp/proxy;\n"
                    "  fastcgi_temp_path %1/tmp/fastcgi;\n"
                    "  uwsgi_temp_path %1/tmp/uwsgi;\n"
                    "  scgi_temp_path %1/tmp/scgi;\n"
                    "%5"
                    "  server {\n"
                    "    listen 127.0.0.1:%2;\n"
                    "    root %3;\n"
                    "%4"
                    "    location / { }\n"
                    "  }\n"
                    "}\n")
                    .arg(p)
                    .arg(port_)
                    .arg(root)
                    .arg((limit_rate.isEmpty() ? QString() : QStringLiteral("    limit_rate %1;\n").arg(limit_rate)) +
                         extra_conf)
                    .arg(http_conf);
        QFile f(p + QStringLiteral("/nginx.conf"));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            error_ = QStringLiteral("cannot write nginx.conf");
            return;
        }
        f.write(conf.toUtf8());
        // Closed before the start, so that nginx reads the complete text and not what is still
        // buffered here.
        f.close();
        proc_->setStandardOutputFile(QProcess::nullDevice());
        proc_->setStandardErrorFile(QProcess::nullDevice());
        // "-e" names the error log before the configuration is read, so early messages land in the
        // prefix as well.
        proc_->start(nginx, {QStringLiteral("-p"), p, QStringLiteral("-e"), p + QStringLiteral("/logs/error.log"),
                             QStringLiteral("-c"), p + QStringLiteral("/nginx.conf")});
        // A program that cannot be started will not start on another port either, so there is no
        // further attempt.
        if (!proc_->waitForStarted(3000)) {
            error_ = QStringLiteral("nginx did not start: ") + proc_->errorString();
            return;
        }
        ok_ = wait_listening(port_, *proc_, 5000);
        // The child must be gone before the next start(). The log is kept as the error text and
        // stays even if a later attempt succeeds, so ok_ decides, not error_.
        if (!ok_) {
            stop_process(*proc_);
            QFile log(p + QStringLiteral("/logs/error.log"));
            if (log.open(QIODevice::ReadOnly)) error_ = QString::fromUtf8(log.readAll());
        }
    }
}

NginxServer::~NginxServer() {
    // Runs before the members are destroyed, so nginx has stopped before its temporary folder is
    // removed.
    stop_process(*proc_);
}

QString NginxServer::url(const QString& name) const {
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(name);
}

// ---- python3 -m http.server ------------------------------------------------

PythonHttpServer::PythonHttpServer(const QString& root) : proc_(std::make_unique<QProcess>()) {
    tie_to_this_program(*proc_);
    const QString py = QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                         : QStringLiteral("python3");
    // Retries as for nginx, but the port goes on the command line.
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
        port_ = free_port();
        proc_->setStandardOutputFile(QProcess::nullDevice());
        proc_->setStandardErrorFile(QProcess::nullDevice());
        proc_->start(py, {QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(port_),
                          QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), root});
        if (!proc_->waitForStarted(3000)) {
            error_ = QStringLiteral("python3 did not start: ") + proc_->errorString();
            return;
        }
        ok_ = wait_listening(port_, *proc_, 5000);
        if (!ok_) {
            // The child's output is thrown away, so the message names the port instead of quoting
            // the server.
            error_ = QStringLiteral("python3 -m http.server did not listen on port %1").arg(port_);
            stop_process(*proc_);
        }
    }
}

PythonHttpServer::~PythonHttpServer() {
    stop_process(*proc_);
}

QString PythonHttpServer::url(const QString& name) const {
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(name);
}

}  // namespace tolv::test
