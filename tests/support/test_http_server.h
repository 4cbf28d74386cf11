#pragma once

// In-process HTTP file server for tests (cpp-httplib), bound to 127.0.0.1 on a free port.
//
// It serves one generated file of `size` bytes at every path (byte i is pattern_byte(i, seed),
// so any range can be checked without keeping the file), honours single byte ranges itself
// (206 with Content-Range), and has switches for the faults real servers show. Every switch
// can be changed while the server runs. The "..._count" switches apply to the next N matching
// requests and count themselves down.
//
//   TestHttpServer srv;                       // starts serving at once
//   srv.set_size(3'000'000);
//   srv.faults().range_403_count = 3;         // the next three range requests get 403
//   QString url = srv.url("/file.bin");
//   ... srv.requests() lists what arrived (method, path, Range header, all headers).
//
// Also here: fixtures that run nginx (with an optional limit_rate) and `python3 -m http.server`
// on a temporary folder, an in-process server over a real folder in the manner of either, and
// helpers to write pattern files and hash files.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <QByteArray>
#include <QString>

class QProcess;
class QTemporaryDir;

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace tolv::test {

// Parses a Range header value "bytes=a-b" / "bytes=a-" against a file of `size` bytes (the end
// capped at the last byte); false for anything else, a list of ranges included.
bool parse_range(const std::string& v, std::int64_t size, std::int64_t& a, std::int64_t& b);

// The generated content: a cheap, position-dependent byte sequence.
inline char pattern_byte(std::int64_t i, std::uint32_t seed = 1) {
    std::uint64_t x = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull + seed * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 32;
    return static_cast<char>(x & 0xFF);
}
QByteArray pattern_bytes(std::int64_t offset, std::int64_t length, std::uint32_t seed = 1);

// True when `path` holds exactly the generated content of `size` bytes; `first_bad` gets the
// first differing offset (or the shorter length) when it does not.
bool file_matches_pattern(const QString& path, std::int64_t size, std::uint32_t seed = 1,
                          std::int64_t* first_bad = nullptr);

// Writes the generated content of `size` bytes to `path`.
bool write_pattern_file(const QString& path, std::int64_t size, std::uint32_t seed = 1);

// Hex SHA-256 of a file's content ("" when it cannot be read).
QString sha256_file(const QString& path);

struct RequestRecord {
    std::string method;
    std::string path;
    std::string target;                          // the request target as sent (still encoded)
    std::string range;                           // raw Range header, "" when absent
    int remote_port = 0;                         // the client's port: one per connection
    int connection = 0;                          // 1, 2, ...: which connection, in order of arrival
    bool slow = false;                           // answered at slow_connection_bps
    std::map<std::string, std::string> headers;  // names lower-cased
};

// Fault switches; all atomics so tests may flip them while transfers run.
struct ServerFaults {
    std::atomic<int> head_status{0};           // HEAD answered with this status and no body (0: normal)
    std::atomic<bool> accept_ranges{true};     // honour byte ranges (and advertise them, see below)
    std::atomic<bool> advertise_ranges{true};  // send Accept-Ranges: bytes (when accept_ranges); when
                                               // not advertised, HEAD is answered 405 (see .cpp)
    std::atomic<bool> send_length{true};       // false: chunked body, no Content-Length
    std::atomic<int> range_403_count{0};       // next N range requests: 403
    std::atomic<int> range_status_count{0};    // next N range requests: `range_status_code`
    std::atomic<int> range_status_code{500};
    std::atomic<int> short_range_count{0};  // next N range answers: cut off after short_bytes
    std::atomic<std::int64_t> short_bytes{1000};
    std::atomic<int> range_as_200_count{0};  // next N range requests: 200 with the whole file
    std::atomic<int> range_html_count{0};    // next N range requests: 200 text/html login page
    std::atomic<int> wrong_range_count{0};   // next N range requests: 206 starting 4096 bytes late
    // next N range answers: "Content-Encoding: gzip", chunked, with a body of other bytes that
    // runs 100 bytes past the range (what a compressed answer looks like to a client that does
    // not decode it)
    std::atomic<int> encoded_range_count{0};
    // next N range answers: a Content-Length 4096 beyond the range, the body going on with the
    // file's bytes past the range's end
    std::atomic<int> long_range_count{0};
    // next N range answers: chunked (no Content-Length), the body going on 4096 bytes past the
    // range's end with the file's bytes
    std::atomic<int> overrun_range_count{0};
    std::atomic<bool> ignore_if_range{false};  // ranges answered whatever If-Range says
    std::atomic<int> get_status_count{0};    // next N GETs (any): `get_status_code`
    std::atomic<int> get_status_code{503};
    std::atomic<int> get_status_after{0};       // ... starting after this many GETs went through
    std::atomic<int> get_html_count{0};         // next N GETs (any, also after get_status_after): 200 web page
    std::atomic<int> short_get_count{0};        // next N plain (non-range) GETs: cut off after short_bytes
    std::atomic<std::int64_t> rate_bps{0};      // per-response sending rate, 0: unlimited
    std::atomic<int> stall_after_ms{0};         // >0: after the first piece, hold each answer this long
    std::atomic<int> slow_connection_every{0};  // >0: every Nth connection, counted as they first send a
                                                // request (HEAD included), answers at slow_connection_bps
    std::atomic<std::int64_t> slow_connection_bps{1'000'000};
    // >0: a GET that finds this many answers to GETs in progress is answered 503, as nginx's
    // limit_conn does
    std::atomic<int> max_in_flight{0};
    std::atomic<int> retry_after_s{0};  // >0: every 503 carries "Retry-After: <this>"
};

class TestHttpServer {
  public:
    explicit TestHttpServer(std::int64_t size = 1 << 20, std::uint32_t seed = 1);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port><path>"
    QString url(const QString& path = QStringLiteral("/file.bin")) const;

    void set_size(std::int64_t size) { size_ = size; }
    std::int64_t size() const { return size_; }
    std::uint32_t seed() const { return seed_; }
    // The file changes in place to the generated content of another seed (same size).
    void set_seed(std::uint32_t seed) { seed_ = seed; }

    void set_content_type(const std::string& type);
    // Content-Disposition value sent with every file answer ("" for none).
    void set_content_disposition(const std::string& value);
    // ETag and Last-Modified sent with every file answer ("" for none). A range request whose
    // If-Range matches neither is answered with the whole file (200), as real servers do.
    void set_validators(const std::string& etag, const std::string& last_modified);
    // A header sent with every file answer (HEAD included); an empty value removes it.
    void set_file_header(const std::string& name, const std::string& value);
    // Paths (exact) answered with a 302 to `to`.
    void add_redirect(const std::string& from, const std::string& to);

    ServerFaults& faults() { return faults_; }

    std::vector<RequestRecord> requests() const;
    void clear_requests();
    // Bytes of body the server has sent so far (all answers).
    std::int64_t bytes_sent() const { return bytes_sent_.load(); }
    // The most answers to GETs that were in progress at once, and the 503s given for
    // max_in_flight.
    int peak_in_flight() const { return peak_in_flight_.load(); }
    int in_flight() const { return in_flight_.load(); }
    int turned_away() const { return turned_away_.load(); }

  private:
    static bool take(std::atomic<int>& counter);
    // Waits until `due`, or less when the server is shutting down; false then.
    bool pause_until(std::chrono::steady_clock::time_point due);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<std::int64_t> size_;
    std::atomic<std::uint32_t> seed_;
    ServerFaults faults_;
    mutable std::mutex lock_;
    std::string content_type_ = "application/octet-stream";
    std::string disposition_;
    std::string etag_, last_modified_;
    std::map<std::string, std::string> file_headers_;
    std::map<std::string, std::string> redirects_;
    std::vector<RequestRecord> requests_;
    std::atomic<std::int64_t> bytes_sent_{0};
    std::atomic<int> gets_seen_{0};
    std::atomic<int> in_flight_{0}, peak_in_flight_{0}, turned_away_{0};
    std::map<int, int> connection_numbers_;  // client port -> 1, 2, ... in order of the first request
    // A slow or stalled answer waits on this, so shutting down never waits for it.
    std::mutex closing_lock_;
    std::condition_variable closing_changed_;
    bool closing_ = false;
};

// A free TCP port on 127.0.0.1 (bound, read and released).
int free_port();

// nginx serving `root` on 127.0.0.1:<free port> from a temporary prefix; optional limit_rate
// ("20m"), further lines for its server block (`extra_conf`, e.g. a location with add_header)
// and for its http block (`http_conf`, e.g. a limit_conn_zone). Stops (and waits for) nginx on destruction. ok() is false when nginx is missing
// or did not come up; error() says why.
class NginxServer {
  public:
    explicit NginxServer(const QString& root, const QString& limit_rate = QString(),
                         const QString& extra_conf = QString(), const QString& http_conf = QString());
    ~NginxServer();
    bool ok() const { return ok_; }
    const QString& error() const { return error_; }
    int port() const { return port_; }
    QString url(const QString& name) const;

  private:
    std::unique_ptr<QTemporaryDir> prefix_;
    std::unique_ptr<QProcess> proc_;
    QString error_;
    int port_ = 0;
    bool ok_ = false;
};

// A file server over a real folder, in this process, in the manner of nginx or of
// `python3 -m http.server`: what the real-server cases run against where those two cannot be
// started (a Windows test program under wine would start this machine's Linux programs, and with
// Windows paths). Files are read from disk at each request, so a file replaced between two
// requests is served as it is then.
//   Nginx:  byte ranges (206 with Content-Range, 416 for a range past the end), If-Range, ETag
//           "<mtime hex>-<size hex>" and Last-Modified from the file, an optional rate limit per
//           answer, headers added under a path prefix (add_header)
//   Python: no byte ranges (the whole file with 200 whatever Range says, no Accept-Ranges, not
//           even on HEAD), Last-Modified, no ETag
// Both answer a missing file with 404 and an HTML page of its own length, and refuse paths that
// climb out of the folder.
class FolderHttpServer {
  public:
    enum class Manner { Nginx, Python };
    explicit FolderHttpServer(const QString& root, Manner manner = Manner::Nginx, std::int64_t rate_bps = 0);
    ~FolderHttpServer();
    FolderHttpServer(const FolderHttpServer&) = delete;
    FolderHttpServer& operator=(const FolderHttpServer&) = delete;

    // Every answer for a path that starts with `path_prefix` carries the header.
    void add_header(const std::string& path_prefix, const std::string& name, const std::string& value);

    bool ok() const { return port_ > 0; }
    const QString& error() const { return error_; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>/<name>" (`name` as written: escapes and a query stay)
    QString url(const QString& name) const;

  private:
    void serve(const httplib::Request& req, httplib::Response& res);
    bool pause_until(std::chrono::steady_clock::time_point due);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    QString root_;
    Manner manner_;
    std::int64_t rate_bps_;
    int port_ = 0;
    QString error_;
    std::mutex lock_;
    std::vector<std::tuple<std::string, std::string, std::string>> headers_;  // prefix, name, value
    std::mutex closing_lock_;
    std::condition_variable closing_changed_;
    bool closing_ = false;
};

// `python3 -m http.server` (no byte ranges, HTTP/1.0) serving `root` on 127.0.0.1.
class PythonHttpServer {
  public:
    explicit PythonHttpServer(const QString& root);
    ~PythonHttpServer();
    bool ok() const { return ok_; }
    const QString& error() const { return error_; }
    int port() const { return port_; }
    QString url(const QString& name) const;

  private:
    std::unique_ptr<QProcess> proc_;
    QString error_;
    int port_ = 0;
    bool ok_ = false;
};

}  // namespace tolv::test
