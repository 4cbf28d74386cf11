#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include <QString>
#include <QStringList>

// Transfer sessions on libcurl. A session owns one easy handle for its whole life, so a
// connection thread that reuses its session keeps its connection from request to request.
// When an impersonating libcurl build (curl-impersonate) is installed it is loaded at run time
// and used for sessions that ask for a browser target; otherwise the linked libcurl serves.
namespace tolv {

// The entry points of one libcurl build.
struct CurlApi {
    QString name;  // "libcurl" or the path of the loaded impersonating library
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    CURLcode (*easy_impersonate)(CURL*, const char*, int) = nullptr;  // only in impersonating builds
};

// The linked libcurl.
const CurlApi& plain_curl();

// The impersonating build that serves browser `target` ("chrome", "edge101", "firefox"), loaded
// on first use; nullptr when none is installed.
const CurlApi* impersonating_curl(const QString& target);

// Library file names tried for a target, in order (tests replace them; empty restores the default).
QStringList impersonation_library_candidates(const QString& target);
void set_impersonation_libraries_for_tests(const QStringList& candidates);

// Header name/value pairs in sending order.
using HeaderList = std::vector<std::pair<QString, QString>>;

// One request. The callbacks run on the calling thread while perform() is inside libcurl.
struct CurlRequest {
    QString url;
    bool head = false;
    QString range;               // "bytes=..." or empty
    QString if_range;            // an If-Range validator for the range (ETag or HTTP date), or empty
    long timeout_s = 30;         // connection set-up, and the longest time without any data
    bool whole_timeout = false;  // also bound the whole request by timeout_s
    bool https_only = false;     // refuse plain http, for the request and every redirect
    // End the transfer once the headers of the first answer that is not 1xx are in, before any
    // body byte is read (perform() then reports aborted_by_us). Meant for sessions that do not
    // follow redirects themselves: a 3xx ends the transfer too.
    bool stop_after_headers = false;
    // Called once before the first body byte with the final response's status and headers;
    // return false to end the transfer without reading the body.
    bool (*on_start)(void* ctx, const struct CurlResponse& so_far) = nullptr;
    // Body bytes: return false to end the transfer (perform() then reports aborted_by_us).
    // Unset: the body is not read at all (the transfer ends at its first byte).
    bool (*on_data)(void* ctx, const char* data, size_t n) = nullptr;
    void* ctx = nullptr;
    // Polled about once a second (and more often while data flows); true ends the transfer.
    bool (*should_abort)(void* ctx) = nullptr;
};

struct CurlResponse {
    CURLcode code = CURLE_OK;
    bool aborted_by_us = false;  // a callback ended the transfer
    long status = 0;
    QString final_url;
    std::map<std::string, std::string> headers;  // of the last response; names lower-cased
    QString error;                               // libcurl's description when code != CURLE_OK

    bool ok() const { return code == CURLE_OK || aborted_by_us; }
    // The header value ("" when absent); `name` lower-case.
    QString header(const char* name) const;
};

// The link as it goes on the wire: blanks, control characters, non-ASCII and the characters a
// browser escapes (" < > ` { }) in the path, query and fragment are percent-encoded, as is a "%"
// that starts no "%HH" escape; escapes already there stay as they are, and the scheme and host
// are left alone.
QByteArray encode_request_url(const QString& url);

// A failure of the HTTP client, with its kind name ("ConnectionError", "Timeout", "SSLError",
// "TooManyRedirects", "CurlError").
std::string curl_failure_kind(CURLcode code);

class CurlSession {
  public:
    // `impersonate`: browser target, or empty for the plain client. Falls back to the plain
    // client when no impersonating build is installed or it refuses the target.
    // `receive_buffer`: the most bytes libcurl hands over per write call (its buffer size).
    CurlSession(const HeaderList& headers, bool verify_tls, const QString& impersonate = QString(),
                long receive_buffer = 262144);
    ~CurlSession();
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    bool impersonating() const { return !impersonated_as_.isEmpty(); }
    // The library's target name in use ("" for the plain client).
    const QString& impersonated_as() const { return impersonated_as_; }
    const CurlApi& api() const { return *api_; }

    // Runs one request; never throws.
    CurlResponse perform(const CurlRequest& req);
    // As perform(), but a failure of the client (not a status) is thrown as TolvError.
    CurlResponse perform_or_throw(const CurlRequest& req);

    CURL* handle() const { return curl_; }
    // From the next request on, libcurl's buffer holds `bytes` (as `receive_buffer` above).
    void set_receive_buffer(long bytes);

  private:
    const CurlApi* api_ = nullptr;
    CURL* curl_ = nullptr;
    curl_slist* header_list_ = nullptr;
    QString impersonated_as_;
    bool verify_tls_ = true;
};

}  // namespace tolv
