#pragma once

#include <atomic>
#include <functional>

#include <QByteArray>
#include <QString>

#include "net/curl_session.h"

// Plain requests of the updaters on the shared HTTP session: TLS always verified, https only.
namespace tolv {

struct FetchResult {
    bool ok = false;  // a complete answer arrived (any status)
    long status = 0;
    QByteArray body;
    QString error;  // why it failed: the client's error, or that the answer was too large
    QString content_length;
};

// GETs `url` into memory. `timeout_s` bounds the whole request; an answer longer than
// `max_bytes` fails. `abort` (may be null) ends the request when it turns true.
FetchResult fetch_bytes(const QString& url, const HeaderList& headers, long timeout_s, qint64 max_bytes,
                        const std::atomic<bool>* abort = nullptr);

}  // namespace tolv
