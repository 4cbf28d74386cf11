#pragma once

#include <utility>

#include <QString>
#include <QVariantMap>

// The quick look at a file server before a download is planned: the file's name and size from
// at most two requests (a HEAD, then a GET for the first byte when the HEAD leaves something
// open or is refused). Nothing is reported as a failure: what cannot be learned comes back as
// "" or 0. Blocking; stateless; safe on any thread.
namespace tolv {

// (name, size): name "" when none was found, size 0 when none was found. The name is returned
// as found, not made safe for the file system; callers sanitize it.
using RemoteFileInfo = std::pair<QString, qint64>;

// `headers`: header name -> value (text); entries with an empty value are left out. Only these
// headers are sent. "Cookie" and "Referer" are not sent on to another host after a redirect,
// and only http and https redirects are followed. TLS certificates are always verified.
// Each of the two requests (with its redirects) is bounded by `timeout_s` seconds.
RemoteFileInfo probe_remote_file(const QString& url, const QVariantMap& headers = {}, double timeout_s = 12);

namespace remote {

// The file name a Content-Disposition value carries, or "". The extended form
// (filename*=charset''value, percent-decoded as UTF-8) wins over the plain one; an extended
// value with a language tag ('en') does not count. The plain value is not percent-decoded.
QString filename_from_disposition(const QString& value);

}  // namespace remote

}  // namespace tolv
