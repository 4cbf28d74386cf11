#include "integration/integration_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <httplib.h>
#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QLocale>
#include <QVariant>

#include "core/app_info.h"
#include "core/config.h"
#include "core/json_input.h"
#include "core/logging.h"
#include "platform/sockets.h"
#include "probes/probe_client.h"

namespace tolv {

using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace bridge {

// What request threads share with the server for one run. Closed by stop(): from then on no
// request thread emits or reads the settings, whatever it was doing.
struct Gate {
    std::mutex lock;
    bool open = true;
    IntegrationServer* owner = nullptr;
    Settings* settings = nullptr;
    IntegrationServer::FormatLister lister;
    int port = 0;
    int timeout_ms = IntegrationServer::REQUEST_TIMEOUT_MS;

    void close() {
        std::lock_guard g(lock);
        open = false;
    }
};

// The gate was closed while a request was being served: the connection just ends.
struct Closed {};

namespace {

Logger log() {
    return get_logger("integration");
}

// ---- JSON as the extension reads it ---------------------------------------------------

// ", " and ": " between items, every non-ASCII character as a \u escape.
void write_json(std::string& out, const ojson& v) {
    switch (v.type()) {
        case ojson::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += ojson(it.key()).dump(-1, ' ', true, ojson::error_handler_t::replace);
                out += ": ";
                write_json(out, it.value());
            }
            out += '}';
            break;
        }
        case ojson::value_t::array: {
            out += '[';
            bool first = true;
            for (const ojson& x : v) {
                if (!first) out += ", ";
                first = false;
                write_json(out, x);
            }
            out += ']';
            break;
        }
        default:
            out += v.dump(-1, ' ', true, ojson::error_handler_t::replace);
    }
}

// A scalar member as text, the way the window always read one ("" for objects and arrays).
QString scalar_text(const ojson& v) {
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    if (v.is_number_unsigned()) return QString::number(v.get<quint64>());
    if (v.is_number_integer()) return QString::number(v.get<qint64>());
    if (v.is_number_float()) return QVariant(v.get<double>()).toString();
    return {};
}

// ---- small text helpers ---------------------------------------------------------------

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim_ows(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 413:
            return "Request Entity Too Large";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

std::string http_date() {
    return QLocale::c()
        .toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"))
        .toStdString();
}

constexpr const char* ALLOW_HEADERS = "Content-Type, X-Token, X-TOLV-Cookie, X-TOLV-UA, X-TOLV-Referer";
constexpr const char* ALLOW_METHODS = "GET, POST, OPTIONS";
constexpr std::size_t MAX_HEAD = 16 * 1024;

// Compares two secrets in a time that does not depend on where they differ, nor on how
// long the guess is.
bool same_secret(const std::string& a, const std::string& b) {
    const QByteArray ha = QCryptographicHash::hash(QByteArray::fromStdString(a), QCryptographicHash::Sha256);
    const QByteArray hb = QCryptographicHash::hash(QByteArray::fromStdString(b), QCryptographicHash::Sha256);
    unsigned char diff = 0;
    for (qsizetype i = 0; i < ha.size(); ++i) diff |= static_cast<unsigned char>(ha[i] ^ hb[i]);
    return diff == 0;
}

// Set on the accepting thread while it turns a connection away for want of a free thread.
thread_local bool t_overloaded = false;

}  // namespace

// ---- one request ------------------------------------------------------------------------

// Reads one request from its connection and answers it.
class Handler {
  public:
    Handler(std::shared_ptr<Gate> gate, platform::socket_handle sock)
        : gate_(std::move(gate)),
          sock_(sock),
          deadline_(Clock::now() + std::chrono::milliseconds(gate_->timeout_ms)),
          head_deadline_(
              std::min(deadline_, Clock::now() + std::chrono::milliseconds(IntegrationServer::HEAD_TIMEOUT_MS))) {}

    void handle();

    void do_GET();
    void do_POST();
    void do_OPTIONS();

  private:
    std::string _origin() const { return header("origin"); }
    bool _is_extension() const {
        const std::string o = _origin();
        return starts_with(o, "chrome-extension://") || starts_with(o, "moz-extension://");
    }
    bool _is_web_page() const {
        const std::string o = _origin();
        return starts_with(o, "http://") || starts_with(o, "https://");
    }
    bool _token_ok() const;
    bool _authorized() const { return _is_extension() || _token_ok(); }

    bool read_head();
    bool host_allowed() const;
    std::string header(const std::string& lower_name) const {
        const auto it = headers_.find(lower_name);
        return it == headers_.end() ? std::string() : it->second;
    }
    std::string query_value(const std::string& key) const;
    std::string stored_token() const;
    static int remaining_ms(Clock::time_point deadline) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    }
    // Appends received bytes to pending_; false at the end of the stream, an error or the
    // deadline (the whole request's, or the head's while the head is being read).
    bool receive_more(Clock::time_point deadline);

    void send(int status, const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body);
    void reply_json(int status, const ojson& body);
    void reply_error(int status, const char* message) { reply_json(status, ojson{{"ok", false}, {"error", message}}); }
    void reply_plain(int status, const std::string& text);

    std::shared_ptr<Gate> gate_;
    platform::socket_handle sock_;
    Clock::time_point deadline_;
    Clock::time_point head_deadline_;
    std::string pending_;
    std::string method_, path_, query_;
    std::map<std::string, std::string> headers_;  // lower-case names, first occurrence
};

bool Handler::receive_more(Clock::time_point deadline) {
    const int left = remaining_ms(deadline);
    if (left <= 0) return false;
    platform::set_receive_timeout(sock_, left);
    char buf[8192];
    const long long n = platform::receive_some(sock_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool Handler::read_head() {
    std::size_t end = std::string::npos;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (pending_.size() > MAX_HEAD) {
            reply_plain(400, "Request header too large");
            return false;
        }
        // A connection that sends no whole head in a short time is closed: idle sockets
        // cannot hold the request threads that the extension needs.
        if (!receive_more(head_deadline_)) {
            if (!pending_.empty() && remaining_ms(head_deadline_) <= 0) reply_error(408, "request timed out");
            return false;
        }
    }
    const std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);

    std::vector<std::string> lines;
    for (std::size_t at = 0;;) {
        const std::size_t nl = head.find("\r\n", at);
        lines.push_back(head.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 2;
    }
    // Request line: METHOD SP target SP HTTP/x.y
    const std::string& first = lines.front();
    const auto s1 = first.find(' ');
    const auto s2 = s1 == std::string::npos ? s1 : first.find(' ', s1 + 1);
    if (s1 == std::string::npos || s2 == std::string::npos || first.find(' ', s2 + 1) != std::string::npos ||
        !starts_with(first.substr(s2 + 1), "HTTP/") || s1 == 0 || s2 == s1 + 1) {
        reply_plain(400, "Bad request syntax");
        return false;
    }
    method_ = first.substr(0, s1);
    const std::string target = first.substr(s1 + 1, s2 - s1 - 1);
    const auto q = target.find('?');
    path_ = target.substr(0, q);
    query_ = q == std::string::npos ? std::string() : target.substr(q + 1);

    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || line.find_first_of(" \t") < colon) {
            reply_plain(400, "Bad header line");
            return false;
        }
        headers_.emplace(lower(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
    }
    return true;
}

// Only requests addressed to us by our loopback name: a page on another name that resolves
// to 127.0.0.1 (DNS rebinding) is same-origin with us in the browser and must get nothing.
bool Handler::host_allowed() const {
    const std::string host = lower(header("host"));
    const std::string port = std::to_string(gate_->port);
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

std::string Handler::query_value(const std::string& key) const {
    std::size_t at = 0;
    while (at <= query_.size()) {
        std::size_t amp = query_.find('&', at);
        if (amp == std::string::npos) amp = query_.size();
        const std::string part = query_.substr(at, amp - at);
        const auto eq = part.find('=');
        if (eq != std::string::npos) {
            const std::string k = httplib::detail::decode_url(part.substr(0, eq), true);
            std::string v = httplib::detail::decode_url(part.substr(eq + 1), true);
            if (k == key && !v.empty()) return v;
        }
        at = amp + 1;
    }
    return {};
}

std::string Handler::stored_token() const {
    std::lock_guard g(gate_->lock);
    if (!gate_->open) throw Closed{};
    return gate_->settings->get<Key::integration_token>().toStdString();
}

bool Handler::_token_ok() const {
    std::string presented = header("x-token");
    if (presented.empty()) presented = query_value("token");
    const std::string stored = stored_token();
    // No stored token opens nothing: the server does not start without one, and a token
    // that went missing meanwhile must not let every page in.
    if (stored.empty() || presented.empty()) return false;
    return same_secret(presented, stored);
}

void Handler::handle() {
    if (!read_head()) return;
    if (!host_allowed()) {
        reply_error(403, "forbidden host");
        return;
    }
    if (method_ == "GET")
        do_GET();
    else if (method_ == "POST")
        do_POST();
    else if (method_ == "OPTIONS")
        do_OPTIONS();
    else
        reply_plain(501, "Unsupported method ('" + method_ + "')");
}

void Handler::do_GET() {
    if (path_ == "/ping") {
        reply_json(200, ojson{{"ok", true},
                              {"app", APP_NAME},
                              {"version", VERSION},
                              {"ext_version", bundled_extension_version().toStdString()}});
        return;
    }
    if (path_ == "/pair") {
        // Only the extension (its origin, or its service worker's requests, which carry none).
        // A web page, a sandboxed frame or a file page ("null") gets no token.
        if (!_origin().empty() && !_is_extension()) {
            reply_error(403, "pairing not allowed from a web page");
            return;
        }
        ojson reply;
        {
            std::lock_guard g(gate_->lock);
            if (!gate_->open) throw Closed{};
            reply = ojson{{"ok", true},
                          {"app", APP_NAME},
                          {"token", gate_->settings->get<Key::integration_token>().toStdString()},
                          {"port", gate_->settings->get<Key::integration_port>()}};
        }
        reply_json(200, reply);
        return;
    }
    if (path_ == "/formats") {
        if (!_authorized()) {
            reply_error(403, "unauthorized");
            return;
        }
        IntegrationServer::FormatLister lister;
        {
            std::lock_guard g(gate_->lock);
            if (!gate_->open) throw Closed{};
            lister = gate_->lister;
        }
        const ojson result =
            lister(QString::fromStdString(query_value("url")), QString::fromStdString(header("x-tolv-cookie")),
                   QString::fromStdString(header("x-tolv-ua")), QString::fromStdString(header("x-tolv-referer")));
        reply_json(200, result);
        return;
    }
    reply_error(404, "not found");
}

void Handler::do_POST() {
    if (!_authorized()) {
        reply_error(403, "unauthorized");
        return;
    }
    if (path_ != "/add") {
        reply_error(404, "not found");
        return;
    }
    long long length = 0;
    if (headers_.count("content-length")) {
        const std::string text = header("content-length");
        std::size_t used = 0;
        try {
            length = std::stoll(text, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (text.empty() || used != text.size() || length < 0) {
            reply_error(400, "bad body");
            return;
        }
    }
    if (length > IntegrationServer::MAX_BODY) {
        reply_error(413, "body too large");
        return;
    }
    while (static_cast<long long>(pending_.size()) < length) {
        if (!receive_more(deadline_)) {
            reply_error(408, "request timed out");
            return;
        }
    }
    std::string body = pending_.substr(0, static_cast<std::size_t>(length));
    if (body.empty()) body = "{}";
    const ojson data = parse_json_input(body);  // nesting beyond any real hand-over is a bad body
    if (data.is_discarded() || !data.is_object()) {
        reply_error(400, "bad body");
        return;
    }
    const AddRequest request = handover_request(data);
    if (request.url.isEmpty()) {
        reply_error(400, "missing url");
        return;
    }
    {
        // Under the gate, so that once stop() has returned nothing reaches the window any more.
        std::lock_guard g(gate_->lock);
        if (!gate_->open) throw Closed{};
        emit gate_->owner->add_requested(request);
    }
    reply_json(200, ojson{{"ok", true}});
}

void Handler::do_OPTIONS() {
    send(204,
         {{"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Headers", ALLOW_HEADERS},
          {"Access-Control-Allow-Methods", ALLOW_METHODS}},
         {});
}

void Handler::send(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& body) {
    std::string out = "HTTP/1.0 " + std::to_string(status) + " " + reason(status) + "\r\n";
    out += std::string("Server: ") + APP_NAME + "/" + VERSION + "\r\n";
    out += "Date: " + http_date() + "\r\n";
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    out += body;
    platform::set_send_timeout(sock_, gate_->timeout_ms);
    platform::send_all(sock_, out.data(), out.size());
}

void Handler::reply_json(int status, const ojson& body) {
    std::string text;
    write_json(text, body);
    send(status,
         {{"Content-Type", "application/json"},
          {"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Headers", ALLOW_HEADERS},
          {"Access-Control-Allow-Methods", ALLOW_METHODS},
          {"Content-Length", std::to_string(text.size())}},
         text);
}

void Handler::reply_plain(int status, const std::string& text) {
    send(status, {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", std::to_string(text.size())}},
         text);
}

// ---- the listening socket and its threads -----------------------------------------------

// Connections being served, shared by the accepting thread and the request threads.
struct Slots {
    std::mutex lock;
    std::condition_variable freed;
    int active = 0;
};

// cpp-httplib's server for the listening socket and the accept loop; each connection is
// served by Handler on a thread of its own.
class Listener final : public httplib::Server, public std::enable_shared_from_this<Listener> {
  public:
    explicit Listener(std::shared_ptr<Gate> gate) : gate_(std::move(gate)), slots_(std::make_shared<Slots>()) {
        set_socket_options(
            [](socket_t sock) { platform::set_listen_options(static_cast<platform::socket_handle>(sock)); });
        new_task_queue = [this] { return new Threads(shared_from_this(), slots_); };
    }

    // Closes the listening socket, which ends the accept loop (also one not yet entered).
    void close_listening() {
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock == INVALID_SOCKET) return;
        platform::shutdown_socket(static_cast<platform::socket_handle>(sock));
        platform::close_socket(static_cast<platform::socket_handle>(sock));
    }

  private:
    // A new thread per connection, at most MAX_CONNECTIONS at once. Each thread keeps the
    // listener alive until its connection is done, so stop() need not wait for it.
    class Threads final : public httplib::TaskQueue {
      public:
        Threads(std::shared_ptr<Listener> owner, std::shared_ptr<Slots> pool)
            : owner_(std::move(owner)), slots_(std::move(pool)) {}

        void enqueue(std::function<void()> fn) override {
            {
                std::unique_lock g(slots_->lock);
                // Long enough to outwait connections that only sit idle: they go when their head
                // time is up.
                const bool free =
                    slots_->freed.wait_for(g, std::chrono::milliseconds(IntegrationServer::HEAD_TIMEOUT_MS + 1000),
                                           [&] { return slots_->active < IntegrationServer::MAX_CONNECTIONS; });
                if (free)
                    ++slots_->active;
                else {
                    g.unlock();
                    turn_away(fn);
                    return;
                }
            }
            auto job = std::make_shared<std::function<void()>>(std::move(fn));
            try {
                std::thread([job, keep = owner_, pool = slots_] {
                    (*job)();
                    {
                        std::lock_guard g(pool->lock);
                        --pool->active;
                    }
                    pool->freed.notify_one();
                }).detach();
            } catch (const std::system_error&) {
                {
                    std::lock_guard g(slots_->lock);
                    --slots_->active;
                }
                turn_away(*job);
            }
        }

        void shutdown() override {}

      private:
        static void turn_away(const std::function<void()>& fn) {
            t_overloaded = true;
            fn();
            t_overloaded = false;
        }

        std::shared_ptr<Listener> owner_;
        std::shared_ptr<Slots> slots_;
    };

    bool process_and_close_socket(socket_t raw) override {
        const auto sock = static_cast<platform::socket_handle>(raw);
        try {
            if (t_overloaded) {
                const std::string busy =
                    "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Content-Length: 4\r\n\r\nbusy";
                platform::set_send_timeout(sock, 1000);
                platform::send_all(sock, busy.data(), busy.size());
            } else {
                bridge::Handler(gate_, sock).handle();
            }
        } catch (const Closed&) {
        } catch (const std::exception& e) {
            log()->warn("integration request failed: {}", e.what());
        } catch (...) {
        }
        linger_and_close(sock);
        return true;
    }

    // Sends the end of the stream, then reads for a moment what the client may still be
    // sending (a refused body), so the close does not reset the connection before the client
    // has read the reply.
    static void linger_and_close(platform::socket_handle sock) {
        platform::shutdown_send(sock);
        platform::set_receive_timeout(sock, 200);
        char buf[8192];
        const auto until = Clock::now() + std::chrono::milliseconds(1000);
        long long drained = 0;
        while (Clock::now() < until && drained < 4 * IntegrationServer::MAX_BODY) {
            const long long n = platform::receive_some(sock, buf, sizeof buf);
            if (n <= 0) break;
            drained += n;
        }
        platform::close_socket(sock);
    }

    std::shared_ptr<Gate> gate_;
    std::shared_ptr<Slots> slots_;
};

}  // namespace bridge

// ---- IntegrationServer ---------------------------------------------------------------------

IntegrationServer::IntegrationServer(Settings& settings, QObject* parent) : QObject(parent), settings_(settings) {}

IntegrationServer::~IntegrationServer() {
    stop();
}

void IntegrationServer::set_format_lister(FormatLister lister) {
    lister_ = std::move(lister);
}

ojson IntegrationServer::list_formats(const QString& url, const QString& cookie, const QString& ua,
                                      const QString& referer) {
    return probe_formats(url, cookie, ua, referer);
}

bool IntegrationServer::start() {
    if (listener_) return true;
    if (settings_.get<Key::integration_token>().isEmpty()) {
        bridge::log()->warn("integration server not started: no pairing token");
        return false;
    }
    long long configured = settings_.get<Key::integration_port>();
    if (configured == 0) configured = INTEGRATION_PORT_BASE;
    std::vector<long long> candidates{configured};
    for (int p : INTEGRATION_PORTS)
        if (p != configured) candidates.push_back(p);

    auto gate = std::make_shared<bridge::Gate>();
    gate->owner = this;
    gate->settings = &settings_;
    gate->timeout_ms = request_timeout_ms_;
    // The real probe needs nothing of this object, so a probe still running after stop()
    // never touches it.
    gate->lister =
        lister_ ? lister_ : FormatLister([](const QString& u, const QString& c, const QString& a, const QString& r) {
            return probe_formats(u, c, a, r);
        });

    for (long long candidate : candidates) {
        if (candidate <= 0 || candidate > 65535) continue;
        auto listener = std::make_shared<bridge::Listener>(gate);
        if (!listener->bind_to_port("127.0.0.1", static_cast<int>(candidate))) continue;
        if (candidate != configured) settings_.set<Key::integration_port>(candidate);
        gate->port = static_cast<int>(candidate);
        port_ = gate->port;
        gate_ = gate;
        listener_ = listener;
        serving_ = std::thread([listener] { listener->listen_after_bind(); });
        bridge::log()->info("integration server listening on 127.0.0.1:{}", port_);
        return true;
    }
    bridge::log()->warn("integration server not started: no free port");
    return false;
}

void IntegrationServer::stop() {
    if (!listener_) return;
    gate_->close();
    listener_->close_listening();
    if (serving_.joinable()) serving_.join();
    listener_.reset();
    gate_.reset();
    port_ = 0;
}

void IntegrationServer::restart() {
    stop();
    start();
}

AddRequest handover_request(const ojson& body) {
    AddRequest r;
    if (!body.is_object()) return r;
    // Empty texts, lists and objects, zero, false and null count as not given.
    const auto given = [&](const char* key) -> const ojson* {
        const auto it = body.find(key);
        return it != body.end() && json_truthy(*it) ? &*it : nullptr;
    };
    if (const ojson* url = given("url"); url && url->is_string())
        r.url = QString::fromStdString(url->get<std::string>()).trimmed();
    if (const ojson* type = given("type")) r.type = job_type_from_text(bridge::scalar_text(*type));
    if (const ojson* name = given("filename")) r.filename = bridge::scalar_text(*name);

    // Every other member is an option of the job, stored as it came: a field a newer extension
    // sends reaches the job without this list knowing it. Names beginning with "_" are our own
    // flags and the run's parameters are set at each launch: neither is the browser's to give.
    ojson options = ojson::object();
    for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string& k = it.key();
        if (k == "url" || k == "type" || k == "filename" || k.starts_with('_') || LaunchParams::is_key(k)) continue;
        if (it->is_null()) continue;
        options[k] = *it;
    }
    const ojson* quality = given("quality");
    options["quality"] = quality ? bridge::scalar_text(*quality).toStdString() : std::string("best");
    const ojson* headers = given("headers");
    options["headers"] = headers && headers->is_object() ? *headers : ojson::object();
    const ojson* cookies = given("cookies");
    options["cookies"] = cookies && cookies->is_array() ? *cookies : ojson::array();
    // A checksum goes on as it came: the Download box shows one that is none refused, and the
    // manager stores it in its one form.
    r.options = JobOptions::from_json(options);
    return r;
}

}  // namespace tolv
