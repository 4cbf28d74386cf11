/*
 * Runs one HTTP request and collects the answer in memory under a size limit. fetch_bytes() lends
 * its result buffer to a Sink, which the session hands back to on_data() and should_abort() as
 * `ctx` during perform(). Exceptions become an error text, and `body` may hold part of an answer
 * when `ok` is false.
 */
#include "maintenance/fetch.h"

namespace tolv {

namespace {

struct Sink {
    QByteArray* body;
    qint64 max_bytes;
    bool too_large = false;
    const std::atomic<bool>* abort;
};

bool on_data(void* ctx, const char* data, size_t n) {
    auto* s = static_cast<Sink*>(ctx);
    // Tested before appending, so the body never exceeds the limit: with 8 of 10 bytes held, a
    // chunk of 2 fits and a chunk of 3 is refused.
    if (s->body->size() + static_cast<qint64>(n) > s->max_bytes) {
        s->too_large = true;
        return false;
    }
    s->body->append(data, static_cast<qsizetype>(n));
    return true;
}

bool should_abort(void* ctx) {
    auto* s = static_cast<Sink*>(ctx);
    return s->abort && s->abort->load();
}

}  // namespace

FetchResult fetch_bytes(const QString& url, const HeaderList& headers, long timeout_s, qint64 max_bytes,
                        const std::atomic<bool>* abort) {
    FetchResult out;
    try {
        CurlSession session(headers, /*verify_tls=*/true);
        Sink sink{&out.body, max_bytes, false, abort};
        CurlRequest req;
        req.url = url;
        req.timeout_s = timeout_s;
        req.whole_timeout = true;
        req.https_only = true;
        req.on_data = &on_data;
        req.should_abort = &should_abort;
        req.ctx = &sink;
        const CurlResponse resp = session.perform(req);
        out.status = resp.status;
        out.content_length = resp.header("content-length");
        // Tested first, so the size limit is named rather than the way the stopped transfer ended.
        if (sink.too_large) {
            out.error = QStringLiteral("the answer is larger than %1 bytes").arg(max_bytes);
        } else if (resp.aborted_by_us) {
            out.error = QStringLiteral("cancelled");
        } else if (resp.code != CURLE_OK) {
            out.error = QString::fromStdString(curl_failure_kind(resp.code)) + QStringLiteral(": ") + resp.error;
        } else {
            out.ok = true;
        }
    } catch (const std::exception& e) {
        out.error = QString::fromUtf8(e.what());
    }
    return out;
}

}  // namespace tolv
