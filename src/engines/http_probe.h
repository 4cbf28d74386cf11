#pragma once

#include <optional>

#include <QString>
#include <QStringView>

#include "core/checksum.h"
#include "engines/base.h"
#include "net/curl_session.h"

namespace tolv {

// What the probe found out about the file.
struct ProbeResult {
    std::optional<qint64> total;
    bool ranges = false;
    QString name;
    QString etag;           // the ETag header ("" when absent)
    QString last_modified;  // the Last-Modified header ("" when absent)
    QString resolved_url;   // the URL after redirects ("" when the client gave none)
    bool left_https = false;  // asked to keep to https, the link redirected to plain http (nothing else is set)
    // The SHA-256 the server announced for the whole file (Repr-Digest, else Digest); none when
    // the answer is content-encoded, since the digest then covers the encoded bytes.
    std::optional<Checksum> digest;
};

// A Content-Range value "bytes a-b/t" (the unit in any case, blanks around its parts) ->
// a, b and t (-1 for "*"). False, with nothing set, when it is malformed, a > b, or a number
// is beyond qint64.
bool parse_content_range(QStringView value, qint64& first, qint64& last, qint64& total);

// The name a Content-Disposition value suggests ("" for none).
QString filename_from_disposition(const QString& value);

// What an If-Range may carry: a strong ETag, else a Last-Modified date ("" for neither).
QString range_validator(const QString& etag, const QString& last_modified);

// Whether bytes kept with a validator (an ETag, else a Last-Modified date) belong to the file
// the server now describes with `etag` and `last_modified`: the kept one must be the server's
// now. Bytes kept with neither are taken as the server's file.
bool same_file(const QString& kept_etag, const QString& kept_last_modified, const QString& etag,
               const QString& last_modified);

// Whether an answer names another file than the one kept: its ETag (else its Last-Modified)
// differs from the kept one. A validator the answer leaves out says nothing.
bool answer_names_another_file(const CurlResponse& r, const QString& kept_etag, const QString& kept_last_modified);

// The Content-Encoding an answer's body came in ("" for none or identity): such bytes are not
// the file's, and their count is not the file's.
QString content_coding(const CurlResponse& r);

// Asks the server about the file at `url` over `session`: HEAD, or a GET that stops before the
// body when HEAD fails, is refused or gives no size. A failure of that GET is thrown; so are a
// refusal (status 400 or more) and a web page, as RuntimeError, unless `engine` is stopping
// (the result is then what was learnt, without a name). With `keep_https`, a redirect to plain
// http is not followed and the result says so (`left_https`).
ProbeResult probe_file(CurlSession& session, const QString& url, const BaseEngine& engine, bool keep_https = false);

}  // namespace tolv
