#include "net/curl_session.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <QLibrary>

#include "core/errors.h"
#include "core/logging.h"

namespace tolv {

namespace {

std::mutex g_lib_lock;
QStringList g_test_candidates;
bool g_test_candidates_set = false;
std::map<QString, std::unique_ptr<CurlApi>> g_loaded;  // by library name; null entries: not loadable

QStringList default_candidates(const QString& target) {
#if defined(_WIN32)
    const QString ext = QStringLiteral(".dll");
    const QStringList any = {QStringLiteral("libcurl-impersonate") + ext};
#elif defined(__APPLE__)
    const QString ext = QStringLiteral(".dylib");
    const QStringList any = {QStringLiteral("libcurl-impersonate.4") + ext,
                             QStringLiteral("libcurl-impersonate") + ext};
#else
    const QString ext = QStringLiteral(".so");
    const QStringList any = {QStringLiteral("libcurl-impersonate.so.4"), QStringLiteral("libcurl-impersonate.so")};
#endif
    const QString family = target == QStringLiteral("firefox") ? QStringLiteral("ff") : QStringLiteral("chrome");
    QStringList out;
#if !defined(_WIN32) && !defined(__APPLE__)
    out << QStringLiteral("libcurl-impersonate-%1.so.4").arg(family);
#endif
    out << QStringLiteral("libcurl-impersonate-%1").arg(family) + ext;
    out << any;
    return out;
}

// The names an impersonating build may know a browser by, newest first.
QStringList target_names(const QString& target) {
    if (target == QStringLiteral("edge101")) return {QStringLiteral("edge101"), QStringLiteral("edge99")};
    if (target == QStringLiteral("firefox"))
        return {QStringLiteral("firefox"), QStringLiteral("ff117"), QStringLiteral("ff109"), QStringLiteral("ff102"),
                QStringLiteral("ff100"),   QStringLiteral("ff98"),  QStringLiteral("ff95"),  QStringLiteral("ff91esr")};
    return {QStringLiteral("chrome"),    QStringLiteral("chrome116"), QStringLiteral("chrome110"),
            QStringLiteral("chrome107"), QStringLiteral("chrome104"), QStringLiteral("chrome101"),
            QStringLiteral("chrome100"), QStringLiteral("chrome99")};
}

std::unique_ptr<CurlApi> load_library(const QString& name) {
    auto lib = std::make_unique<QLibrary>(name);
    if (!lib->load()) return nullptr;
    auto api = std::make_unique<CurlApi>();
    api->name = lib->fileName();
    api->easy_init = reinterpret_cast<CURL* (*)()>(lib->resolve("curl_easy_init"));
    api->easy_setopt = reinterpret_cast<CURLcode (*)(CURL*, CURLoption, ...)>(lib->resolve("curl_easy_setopt"));
    api->easy_perform = reinterpret_cast<CURLcode (*)(CURL*)>(lib->resolve("curl_easy_perform"));
    api->easy_getinfo = reinterpret_cast<CURLcode (*)(CURL*, CURLINFO, ...)>(lib->resolve("curl_easy_getinfo"));
    api->easy_cleanup = reinterpret_cast<void (*)(CURL*)>(lib->resolve("curl_easy_cleanup"));
    api->slist_append = reinterpret_cast<curl_slist* (*)(curl_slist*, const char*)>(lib->resolve("curl_slist_append"));
    api->slist_free_all = reinterpret_cast<void (*)(curl_slist*)>(lib->resolve("curl_slist_free_all"));
    api->easy_strerror = reinterpret_cast<const char* (*)(CURLcode)>(lib->resolve("curl_easy_strerror"));
    api->easy_impersonate =
        reinterpret_cast<CURLcode (*)(CURL*, const char*, int)>(lib->resolve("curl_easy_impersonate"));
    auto global_init = reinterpret_cast<CURLcode (*)(long)>(lib->resolve("curl_global_init"));
    if (!api->easy_init || !api->easy_setopt || !api->easy_perform || !api->easy_getinfo || !api->easy_cleanup ||
        !api->slist_append || !api->slist_free_all || !api->easy_strerror || !api->easy_impersonate || !global_init) {
        lib->unload();
        return nullptr;
    }
    global_init(CURL_GLOBAL_DEFAULT);
    // Destroying the QLibrary does not unload it: the library stays loaded for the life of the
    // process, without a leaked handle object.
    return api;
}

struct PerformState {
    const CurlRequest* req;
    CurlResponse* resp;
    bool started = false;
};

size_t on_header(char* data, size_t size, size_t nitems, void* ud) {
    auto* st = static_cast<PerformState*>(ud);
    const size_t n = size * nitems;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) {
        // The end of one answer's headers.
        if (st->req->stop_after_headers && st->resp->status >= 200) {
            st->resp->aborted_by_us = true;
            return 0;  // anything but n ends the transfer
        }
        return n;
    }
    if (line.rfind("HTTP/", 0) == 0) {
        st->resp->headers.clear();
        const auto sp = line.find(' ');
        if (sp != std::string::npos) st->resp->status = std::atol(line.c_str() + sp + 1);
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return n;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t b = colon + 1;
    while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
    size_t e = line.size();
    while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
    st->resp->headers[name] = line.substr(b, e - b);
    return n;
}

size_t on_write(char* data, size_t size, size_t nmemb, void* ud) {
    auto* st = static_cast<PerformState*>(ud);
    const size_t n = size * nmemb;
    if (!st->started) {
        st->started = true;
        if (st->req->on_start && !st->req->on_start(st->req->ctx, *st->resp)) {
            st->resp->aborted_by_us = true;
            return 0;
        }
    }
    if (!st->req->on_data || !st->req->on_data(st->req->ctx, data, n)) {
        st->resp->aborted_by_us = true;
        return 0;  // anything but n ends the transfer
    }
    return n;
}

int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* st = static_cast<PerformState*>(ud);
    if (st->req->should_abort && st->req->should_abort(st->req->ctx)) {
        st->resp->aborted_by_us = true;
        return 1;
    }
    return 0;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hex_escape(const QByteArray& s, qsizetype at) {
    return at + 2 < s.size() && is_hex(s[at + 1]) && is_hex(s[at + 2]);
}

bool has_line_break(const QString& s) {
    return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n'));
}

}  // namespace

const CurlApi& plain_curl() {
    static const CurlApi api = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        CurlApi a;
        a.name = QStringLiteral("libcurl");
        a.easy_init = &curl_easy_init;
        a.easy_setopt = &curl_easy_setopt;
        a.easy_perform = &curl_easy_perform;
        a.easy_getinfo = &curl_easy_getinfo;
        a.easy_cleanup = &curl_easy_cleanup;
        a.slist_append = &curl_slist_append;
        a.slist_free_all = &curl_slist_free_all;
        a.easy_strerror = &curl_easy_strerror;
        return a;
    }();
    return api;
}

QStringList impersonation_library_candidates(const QString& target) {
    std::lock_guard g(g_lib_lock);
    return g_test_candidates_set ? g_test_candidates : default_candidates(target);
}

void set_impersonation_libraries_for_tests(const QStringList& candidates) {
    std::lock_guard g(g_lib_lock);
    g_test_candidates = candidates;
    g_test_candidates_set = !candidates.isEmpty();
}

const CurlApi* impersonating_curl(const QString& target) {
    const QStringList names = impersonation_library_candidates(target);
    std::lock_guard g(g_lib_lock);
    for (const QString& name : names) {
        auto it = g_loaded.find(name);
        if (it == g_loaded.end()) it = g_loaded.emplace(name, load_library(name)).first;
        if (it->second) return it->second.get();
    }
    return nullptr;
}

QString CurlResponse::header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? QString() : QString::fromLatin1(it->second.c_str());
}

QByteArray encode_request_url(const QString& url) {
    const QByteArray in = url.trimmed().toUtf8();
    // The path begins at the first "/", "?" or "#" after "scheme://authority".
    qsizetype from = 0;
    if (const qsizetype sep = in.indexOf("://"); sep >= 0) {
        from = sep + 3;
        while (from < in.size() && in[from] != '/' && in[from] != '?' && in[from] != '#') ++from;
    }
    QByteArray out = in.left(from);
    out.reserve(in.size() + 16);
    static const char* const HEX = "0123456789ABCDEF";
    for (qsizetype i = from; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        const bool escape = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
                            c == '}' || (c == '%' && !is_hex_escape(in, i));
        if (escape) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string curl_failure_kind(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return "Timeout";
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return "ConnectionError";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return "SSLError";
        case CURLE_TOO_MANY_REDIRECTS:
            return "TooManyRedirects";
        case CURLE_OUT_OF_MEMORY:  // mostly a header line beyond libcurl's limit (see perform)
            return "ConnectionError";
        default:
            return "CurlError";
    }
}

CurlSession::CurlSession(const HeaderList& headers, bool verify_tls, const QString& impersonate, long receive_buffer)
    : verify_tls_(verify_tls) {
    if (!impersonate.isEmpty()) {
        if (const CurlApi* imp = impersonating_curl(impersonate)) {
            if (CURL* h = imp->easy_init()) {
                for (const QString& t : target_names(impersonate)) {
                    if (imp->easy_impersonate(h, t.toLatin1().constData(), 1) == CURLE_OK) {
                        impersonated_as_ = t;
                        break;
                    }
                }
                if (impersonated_as_.isEmpty()) {
                    imp->easy_cleanup(h);
                } else {
                    api_ = imp;
                    curl_ = h;
                }
            }
        }
    }
    if (!curl_) {
        api_ = &plain_curl();
        curl_ = api_->easy_init();
    }
    if (!curl_) throw RuntimeError(std::string("could not create an HTTP session"));
    for (const auto& [name, value] : headers) {
        // A forwarded header may not smuggle further header lines into the request.
        if (name.isEmpty() || has_line_break(name) || has_line_break(value) || name.contains(QLatin1Char(':')))
            continue;
        header_list_ = api_->slist_append(header_list_, (name + QStringLiteral(": ") + value).toUtf8().constData());
    }
    auto set = api_->easy_setopt;
    set(curl_, CURLOPT_HTTPHEADER, header_list_);
    set(curl_, CURLOPT_SSL_VERIFYPEER, verify_tls ? 1L : 0L);
    set(curl_, CURLOPT_SSL_VERIFYHOST, verify_tls ? 2L : 0L);
    set(curl_, CURLOPT_BUFFERSIZE, receive_buffer);
    set(curl_, CURLOPT_NOSIGNAL, 1L);
    set(curl_, CURLOPT_TCP_KEEPALIVE, 1L);
    set(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    set(curl_, CURLOPT_MAXREDIRS, 20L);
    // Only web links: a link or a redirect may not make us read local files or other protocols.
    set(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    set(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(curl_, CURLOPT_HEADERFUNCTION, &on_header);
    set(curl_, CURLOPT_WRITEFUNCTION, &on_write);
    set(curl_, CURLOPT_XFERINFOFUNCTION, &on_progress);
}

CurlSession::~CurlSession() {
    if (curl_) api_->easy_cleanup(curl_);
    if (header_list_) api_->slist_free_all(header_list_);
}

void CurlSession::set_receive_buffer(long bytes) {
    api_->easy_setopt(curl_, CURLOPT_BUFFERSIZE, bytes);
}

CurlResponse CurlSession::perform(const CurlRequest& req) {
    CurlResponse resp;
    PerformState st{&req, &resp};
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = 0;
    auto set = api_->easy_setopt;
    const QByteArray url = encode_request_url(req.url);
    const QByteArray range =
        req.range.startsWith(QStringLiteral("bytes=")) ? req.range.mid(6).toLatin1() : QByteArray();
    set(curl_, CURLOPT_URL, url.constData());
    if (req.head) {
        set(curl_, CURLOPT_NOBODY, 1L);
    } else {
        set(curl_, CURLOPT_HTTPGET, 1L);
    }
    set(curl_, CURLOPT_RANGE, range.isEmpty() ? nullptr : range.constData());
    // The session's headers plus this request's If-Range, for this request only.
    curl_slist* request_headers = nullptr;
    if (!range.isEmpty() && !req.if_range.isEmpty() && !has_line_break(req.if_range)) {
        for (const curl_slist* h = header_list_; h; h = h->next)
            request_headers = api_->slist_append(request_headers, h->data);
        request_headers = api_->slist_append(request_headers, ("If-Range: " + req.if_range).toUtf8().constData());
        set(curl_, CURLOPT_HTTPHEADER, request_headers);
    }
    set(curl_, CURLOPT_CONNECTTIMEOUT, req.timeout_s);
    set(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(curl_, CURLOPT_LOW_SPEED_TIME, req.timeout_s);
    set(curl_, CURLOPT_TIMEOUT, req.whole_timeout ? req.timeout_s : 0L);
    const char* protocols = req.https_only ? "https" : "http,https";
    set(curl_, CURLOPT_PROTOCOLS_STR, protocols);
    set(curl_, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set(curl_, CURLOPT_HEADERDATA, &st);
    set(curl_, CURLOPT_WRITEDATA, &st);
    set(curl_, CURLOPT_XFERINFODATA, &st);
    set(curl_, CURLOPT_NOPROGRESS, req.should_abort ? 0L : 1L);
    set(curl_, CURLOPT_ERRORBUFFER, errbuf);
    resp.code = api_->easy_perform(curl_);
    long status = 0;
    if (api_->easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status) resp.status = status;
    char* eff = nullptr;
    if (api_->easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
        resp.final_url = QString::fromUtf8(eff);
    if (resp.code != CURLE_OK) resp.error = QString::fromUtf8(errbuf[0] ? errbuf : api_->easy_strerror(resp.code));
    // libcurl refuses a header line beyond its limit (100 KiB) as "out of memory" (newer builds:
    // "too large", code 100) once the answer has begun.
    if ((resp.code == CURLE_OUT_OF_MEMORY || static_cast<int>(resp.code) == 100) && resp.status > 0)
        resp.error = QStringLiteral(
            "the server's answer has a header line longer than 100 KiB, more than any download client reads "
            "(the server is broken, or the link leads to no file)");
    set(curl_, CURLOPT_ERRORBUFFER, nullptr);
    set(curl_, CURLOPT_RANGE, nullptr);
    if (request_headers) {
        set(curl_, CURLOPT_HTTPHEADER, header_list_);
        api_->slist_free_all(request_headers);
    }
    return resp;
}

CurlResponse CurlSession::perform_or_throw(const CurlRequest& req) {
    CurlResponse resp = perform(req);
    if (!resp.ok()) throw TolvError(curl_failure_kind(resp.code), resp.error);
    return resp;
}

}  // namespace tolv
