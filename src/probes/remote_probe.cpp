#include "probes/remote_probe.h"

#include <chrono>
#include <cmath>
#include <optional>

#include <QRegularExpression>
#include <QUrl>

#include "core/helpers.h"
#include "net/curl_session.h"

namespace tolv {

namespace remote {

namespace {

QString strip_quotes(QString v) {
    v = v.trimmed();
    if (v.size() >= 2 && v.startsWith(QLatin1Char('"')) && v.endsWith(QLatin1Char('"')))
        v = v.mid(1, v.size() - 2);
    else if (v.startsWith(QLatin1Char('"')))
        v = v.mid(1);
    else if (v.endsWith(QLatin1Char('"')))
        v.chop(1);
    return v.trimmed();
}

}  // namespace

QString filename_from_disposition(const QString& value) {
    if (value.isEmpty()) return {};
    // filename*=charset''value: the charset holds no single quote, and a language tag between
    // the two quotes makes the whole parameter not match.
    static const QRegularExpression extended(QStringLiteral("filename\\*\\s*=\\s*[^']*''([^;]*)"),
                                             QRegularExpression::CaseInsensitiveOption);
    if (const auto m = extended.match(value); m.hasMatch())
        return QString::fromUtf8(percent_decode(strip_quotes(m.captured(1)).toUtf8()));
    static const QRegularExpression plain(QStringLiteral("filename\\s*=\\s*(?:\"([^\"]*)\"|([^;]*))"),
                                          QRegularExpression::CaseInsensitiveOption);
    if (const auto m = plain.match(value); m.hasMatch())
        return strip_quotes(m.captured(1).isNull() ? m.captured(2) : m.captured(1));
    return {};
}

}  // namespace remote

namespace {

using Clock = std::chrono::steady_clock;

constexpr int MAX_REDIRECTS = 10;

bool is_web(const QUrl& u) {
    const QString scheme = u.scheme().toLower();
    return u.isValid() && !u.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// Headers that speak for the user to the site the link belongs to; a redirect to another host,
// or one that leaves https for plain http, does not get them.
bool is_site_credential(const QString& name) {
    return name.compare(QLatin1String("Cookie"), Qt::CaseInsensitive) == 0 ||
           name.compare(QLatin1String("Referer"), Qt::CaseInsensitive) == 0 ||
           name.compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0;
}

std::optional<qint64> digits(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    for (QChar c : t)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    bool ok = false;
    const qint64 n = t.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n;
}

struct Answer {
    bool reached = false;  // an HTTP answer arrived (any status)
    long status = 0;
    QString final_url;
    CurlResponse resp;
};

// One request with its redirects, followed here (not by libcurl) so that each hop's headers
// can be chosen. Ends after the headers of the last answer; no body is read.
Answer request(const QString& url, const QVariantMap& headers, bool head, const QString& range, double timeout_s) {
    Answer out;
    QUrl current(url);
    if (!is_web(current)) return out;
    const QString origin_host = current.host().toLower();
    // Once a hop has gone from https to plain http, the credentials stay behind for good: they
    // would cross the network in the clear.
    bool downgraded = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<qint64>(timeout_s * 1000));
    for (int hop = 0; hop <= MAX_REDIRECTS; ++hop) {
        const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left_ms <= 0) return out;
        const bool send_credentials = !downgraded && current.host().toLower() == origin_host;
        HeaderList list;
        for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
            const QString value = it.value().toString();
            if (value.isEmpty()) continue;
            if (!send_credentials && is_site_credential(it.key())) continue;
            list.emplace_back(it.key(), value);
        }
        try {
            CurlSession session(std::move(list), /*verify_tls=*/true);
            session.api().easy_setopt(session.handle(), CURLOPT_FOLLOWLOCATION, 0L);
            CurlRequest rq;
            rq.url = QString::fromUtf8(current.toEncoded());
            rq.head = head;
            rq.range = range;
            rq.timeout_s = std::max<long>(1, static_cast<long>(std::ceil(static_cast<double>(left_ms) / 1000.0)));
            rq.whole_timeout = true;
            rq.stop_after_headers = true;
            CurlResponse resp = session.perform(rq);
            if (!resp.ok() || resp.status == 0) return out;
            const long st = resp.status;
            const QString location = resp.header("location");
            if ((st == 301 || st == 302 || st == 303 || st == 307 || st == 308) && !location.isEmpty()) {
                const QUrl next = current.resolved(QUrl(location));
                if (is_web(next) && hop < MAX_REDIRECTS) {
                    if (current.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
                        next.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0)
                        downgraded = true;
                    current = next;
                    continue;
                }
            }
            out.reached = true;
            out.status = st;
            out.final_url = QString::fromUtf8(current.toEncoded());
            out.resp = std::move(resp);
            return out;
        } catch (...) {
            return out;
        }
    }
    return out;
}

// Content-Disposition as text: servers that send a raw UTF-8 name mean UTF-8.
QString disposition_of(const CurlResponse& resp) {
    const auto it = resp.headers.find("content-disposition");
    return it == resp.headers.end() ? QString() : QString::fromUtf8(it->second.c_str());
}

QString last_path_component(const QString& url) {
    const QUrl u(url);
    QString path = u.isValid() ? u.path(QUrl::FullyEncoded) : url;
    if (!u.isValid()) {
        if (const qsizetype q = path.indexOf(QLatin1Char('?')); q >= 0) path.truncate(q);
        if (const qsizetype h = path.indexOf(QLatin1Char('#')); h >= 0) path.truncate(h);
    }
    const QString last = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return QString::fromUtf8(percent_decode(last.toUtf8())).trimmed();
}

}  // namespace

RemoteFileInfo probe_remote_file(const QString& url, const QVariantMap& headers, double timeout_s) {
    QString name;
    qint64 size = 0;
    QString final_url = url;

    const Answer h = request(url, headers, /*head=*/true, QString(), timeout_s);
    // An error answer (a 403 page, a 404) says nothing about the file.
    // A redirect that was not followed (to another scheme) is no file answer either.
    const bool head_counts = h.reached && h.status >= 200 && h.status < 300;
    if (head_counts) {
        final_url = h.final_url;
        if (const auto n = digits(h.resp.header("content-length")); n && *n > 0) size = *n;
        name = remote::filename_from_disposition(disposition_of(h.resp));
    }

    if (h.reached && (size == 0 || !head_counts || name.isEmpty())) {
        const Answer g = request(url, headers, /*head=*/false, QStringLiteral("bytes=0-0"), timeout_s);
        if (g.reached && (g.status == 200 || g.status == 206)) {
            final_url = g.final_url;
            const QString cr = g.resp.header("content-range");
            if (const qsizetype slash = cr.lastIndexOf(QLatin1Char('/')); slash >= 0)
                if (const auto n = digits(cr.mid(slash + 1)); n && *n > 0) size = *n;
            // The whole length, from a server that ignored the range (a 206's length is the part's).
            if (size == 0 && g.status == 200)
                if (const auto n = digits(g.resp.header("content-length")); n) size = *n;
            if (name.isEmpty()) name = remote::filename_from_disposition(disposition_of(g.resp));
        }
    }

    if (name.isEmpty()) name = last_path_component(final_url);
    return {name, size};
}

}  // namespace tolv
