/*
 * Learns about a file on a server from answer headers, without fetching its body. probe_file sends
 * a HEAD and, when that is not usable, a GET on the same session; the last answer then goes
 * through the header readers here to fill one ProbeResult. The validator functions compare values
 * from an earlier answer with later ones, to tell whether bytes already held still belong to the
 * file. Nothing is remembered between calls except two compiled patterns.
 */
#include "engines/http_probe.h"

#include <limits>
#include <string_view>

#include <QRegularExpression>

#include "core/errors.h"
#include "core/helpers.h"

namespace tolv {

namespace {
// Set on the request that HEAD and GET share, so a probe that needs both can take twice as long.
constexpr long PROBE_TIMEOUT_S = 20;
}

// ---- Content-Range -------------------------------------------------------------

bool parse_content_range(QStringView value, qint64& first, qint64& last, qint64& total) {
    // The lambdas below share the cursor `i`, so the order of the calls is the grammar. Results
    // stay in locals until the whole value has been accepted.
    const qsizetype n = value.size();
    qsizetype i = 0;
    const auto at = [&](qsizetype k) { return value[k].unicode(); };
    const auto skip_blanks = [&] {
        while (i < n && (at(i) == u' ' || (at(i) >= u'\t' && at(i) <= u'\r'))) ++i;
    };
    // Decimal digits, at least one; a number past qint64 is refused, not wrapped.
    const auto number = [&](qint64& out) {
        const qsizetype from = i;
        qint64 x = 0;
        for (; i < n && at(i) >= u'0' && at(i) <= u'9'; ++i) {
            const int digit = at(i) - u'0';
            // Tested before multiplying, since signed overflow is undefined. With x =
            // 922337203685477580 a next digit 7 just fits (9223372036854775807), while 8 lowers
            // the bound to 922337203685477579 and is refused.
            if (x > (std::numeric_limits<qint64>::max() - digit) / 10) return false;
            x = x * 10 + digit;
        }
        out = x;
        return i > from;
    };
    const auto expect = [&](char16_t c) {
        if (i >= n || at(i) != c) return false;
        ++i;
        return true;
    };
    skip_blanks();
    static constexpr char16_t UNIT[] = u"bytes";
    // The view leaves out the array's terminating null, which a loop over UNIT itself would also
    // demand from the input.
    for (const char16_t c : std::u16string_view(UNIT)) {
        if (i >= n || (at(i) | 0x20) != c) return false;  // ASCII letters in either case
        ++i;
    }
    const qsizetype after_unit = i;
    skip_blanks();
    if (i == after_unit) return false;  // the unit and the range are apart
    qint64 a = 0, b = 0, t = -1;
    if (!number(a)) return false;
    skip_blanks();
    if (!expect(u'-')) return false;
    skip_blanks();
    if (!number(b)) return false;
    skip_blanks();
    if (!expect(u'/')) return false;
    skip_blanks();
    if (!expect(u'*') && !number(t)) return false;
    skip_blanks();
    if (i != n || a > b) return false;
    first = a;
    last = b;
    total = t;
    return true;
}

// ---- Content-Disposition -------------------------------------------------------

QString filename_from_disposition(const QString& value) {
    // Most answers name no file: no pattern is built for them.
    if (!value.contains(QLatin1String("filename"), Qt::CaseInsensitive)) return {};
    static const QRegularExpression star(QStringLiteral(R"(filename\*\s*=\s*([^;]*))"),
                                         QRegularExpression::CaseInsensitiveOption);
    // The "=" must directly follow the word, so this pattern does not pick up a "filename*="
    // parameter.
    static const QRegularExpression plain(QStringLiteral(R"(filename=\s*"?([^";]*))"),
                                          QRegularExpression::CaseInsensitiveOption);
    // The extended form wins wherever it stands in the value. For "filename*=UTF-8''a%20b.txt" the
    // 7-character prefix is cut and the rest decodes to "a b.txt".
    if (const auto m = star.match(value); m.hasMatch()) {
        QString v = m.captured(1).trimmed();
        if (v.startsWith(QStringLiteral("UTF-8''"), Qt::CaseInsensitive)) v = v.mid(7);
        v = v.trimmed();
        if (v.size() >= 2 && v.startsWith(QLatin1Char('"')) && v.endsWith(QLatin1Char('"'))) v = v.mid(1, v.size() - 2);
        // Only "%HH" is an escape; a lone "%" in the name stays as it is.
        QString decoded = QString::fromUtf8(percent_decode(v.toUtf8()));
        // An empty extended name falls through to the plain parameter.
        if (!decoded.isEmpty()) return decoded;
    }
    if (const auto m = plain.match(value); m.hasMatch()) return m.captured(1).trimmed();
    return {};
}

QString range_validator(const QString& etag, const QString& last_modified) {
    // If-Range needs a strong comparison, which a weak tag (W/) cannot pass: the server would send
    // the whole file instead of the range. The date is used in that case.
    if (!etag.isEmpty() && !etag.startsWith(QStringLiteral("W/"))) return etag;
    return last_modified;
}

bool same_file(const QString& kept_etag, const QString& kept_last_modified, const QString& etag,
               const QString& last_modified) {
    // A kept ETag decides alone, even when the dates agree. If the server now sends no ETag, the
    // kept one differs from "" and the bytes count as another file's; answer_names_another_file is
    // more lenient there.
    if (!kept_etag.isEmpty()) return kept_etag == etag;
    if (!kept_last_modified.isEmpty()) return kept_last_modified == last_modified;
    return true;
}

bool answer_names_another_file(const CurlResponse& r, const QString& kept_etag, const QString& kept_last_modified) {
    if (!kept_etag.isEmpty()) {
        // Trimmed as in probe_file, so that blanks around a value do not look like a changed file.
        const QString etag = r.header("etag").trimmed();
        return !etag.isEmpty() && etag != kept_etag;
    }
    if (!kept_last_modified.isEmpty()) {
        const QString lm = r.header("last-modified").trimmed();
        return !lm.isEmpty() && lm != kept_last_modified;
    }
    return false;
}

QString content_coding(const CurlResponse& r) {
    const QString coding = r.header("content-encoding").trimmed();
    return coding.compare(QLatin1String("identity"), Qt::CaseInsensitive) == 0 ? QString() : coding;
}

// ---- the probe -------------------------------------------------------------------

ProbeResult probe_file(CurlSession& session, const QString& url, const BaseEngine& engine, bool keep_https) {
    const auto left_https = [&](const CurlResponse& r) {
        // An abort of our own is left out, so that stopping the engine is not taken for a redirect
        // to plain http.
        return keep_https && r.code == CURLE_UNSUPPORTED_PROTOCOL && !r.aborted_by_us;
    };
    CurlRequest rq;
    rq.url = url;
    rq.head = true;
    rq.https_only = keep_https;
    rq.timeout_s = PROBE_TIMEOUT_S;
    rq.whole_timeout = true;
    // The callback is a plain function pointer and cannot capture, so the engine travels through
    // `ctx`. The const_cast only fits the pointer's type; the callback reads the engine as const
    // again.
    rq.should_abort = [](void* ctx) { return static_cast<const BaseEngine*>(ctx)->is_stopping(); };
    rq.ctx = const_cast<BaseEngine*>(&engine);
    CurlResponse r = session.perform(rq);
    ProbeResult out;
    if (left_https(r)) {
        out.left_https = true;
        return out;
    }
    // A 405, or a 200 without Content-Length, leads to the GET. While stopping, the GET is skipped
    // and `r` stays the HEAD's answer, whatever it was.
    const bool head_usable =
        r.code == CURLE_OK && r.status > 0 && r.status < 400 && !r.header("content-length").trimmed().isEmpty();
    if (!head_usable && !engine.is_stopping()) {
        rq.head = false;  // GET, and stop at the first body byte
        r = session.perform(rq);
        if (left_https(r)) {
            out.left_https = true;
            return out;
        }
        if (!r.ok()) throw TolvError(curl_failure_kind(r.code), r.error);
    }
    out.resolved_url = r.final_url;
    const QString resolved = r.final_url.isEmpty() ? url : r.final_url;
    bool ok = false;
    // A missing or non-numeric length leaves `total` unset, which differs from 0, the size of an
    // empty file.
    const qint64 len = r.header("content-length").trimmed().toLongLong(&ok);
    if (ok && len >= 0) out.total = len;
    out.ranges = r.header("accept-ranges").toLower().contains(QStringLiteral("bytes"));
    out.etag = r.header("etag").trimmed();
    out.last_modified = r.header("last-modified").trimmed();
    if (content_coding(r).isEmpty()) {
        out.digest = checksum_from_repr_digest(r.header("repr-digest"));
        if (!out.digest) out.digest = checksum_from_digest(r.header("digest"));
    }
    QString name = filename_from_disposition(r.header("content-disposition"));
    if (name.isEmpty()) name = guess_filename_from_url(resolved);
    const QString type = r.header("content-type").toLower();
    // Must come before the checks below: a stop may have skipped the GET, and a refused HEAD would
    // then be thrown as a refused download.
    if (engine.is_stopping()) return out;
    if (r.status >= 400)
        throw RuntimeError(QStringLiteral("The server refused this download (HTTP %1). The link is protected, expired, "
                                          "or only works inside the browser.")
                               .arg(r.status));
    // A prefix test, because parameters may follow, as in "text/html; charset=utf-8".
    if (type.startsWith(QStringLiteral("text/html")))
        throw RuntimeError(
            QStringLiteral("The server returned a web page, not a file \u2014 this link is protected or "
                           "needs the browser to resolve it."));
    out.name = sanitize_filename(name);
    return out;
}

}  // namespace tolv
