/*
 * Turns checksum text typed by users, stored with jobs or sent in digest headers into one normal
 * form, an algorithm plus lower-case hex, and hashes a file to hex of the same shape so that the
 * two compare as plain text. Typed text is judged by its length and its digits; both header forms
 * end in one base64 decoder that yields SHA-256 alone. Parsing reports failure as an absent value,
 * while hashing reports it in its result struct, where a stopped run is kept apart from an error.
 * No state is kept between calls.
 */
#include "core/checksum.h"

#include <QByteArray>
#include <QFile>

#include "platform/digest.h"

namespace tolv {

namespace {

// 4 << 20 is 4,194,304 bytes: the size of the read buffer, and so the most that is read between
// two questions to `should_stop`.
constexpr qint64 HASH_BLOCK = 4 << 20;

// Two hex digits per digest byte: 32, 20 and 16 bytes give 64, 40 and 32. The lengths must stay
// distinct, since parse_checksum tells bare hex apart by them.
qsizetype hex_length(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::Sha256:
            return 64;
        case HashAlgorithm::Sha1:
            return 40;
        case HashAlgorithm::Md5:
            return 32;
    }
    return 0;
}

platform::DigestKind digest_kind(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::Sha256:
            return platform::DigestKind::Sha256;
        case HashAlgorithm::Sha1:
            return platform::DigestKind::Sha1;
        case HashAlgorithm::Md5:
            return platform::DigestKind::Md5;
    }
    return platform::DigestKind::Sha256;
}

// An empty view passes, so the length has to be checked before this. The ranges are spelled out
// because QChar's own digit test also accepts digits of other scripts.
bool all_hex(QStringView s) {
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))) return false;
    }
    return true;
}

std::optional<HashAlgorithm> algorithm_named(QStringView name) {
    const QString n = name.trimmed().toString().toLower();
    if (n == u"sha256" || n == u"sha-256") return HashAlgorithm::Sha256;
    if (n == u"sha1" || n == u"sha-1") return HashAlgorithm::Sha1;
    if (n == u"md5") return HashAlgorithm::Md5;
    return std::nullopt;
}

// A SHA-256 digest from its base64 text; absent unless it decodes cleanly to 32 bytes.
std::optional<Checksum> sha256_from_base64(QStringView text) {
    // Without the abort option Qt skips characters outside the alphabet and decodes the rest. A
    // full digest is 44 characters including one "=" of padding.
    const auto decoded =
        QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32) return std::nullopt;
    return Checksum{HashAlgorithm::Sha256, QString::fromLatin1(decoded.decoded.toHex())};
}

}  // namespace

QString algorithm_name(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::Sha256:
            return QStringLiteral("sha256");
        case HashAlgorithm::Sha1:
            return QStringLiteral("sha1");
        case HashAlgorithm::Md5:
            return QStringLiteral("md5");
    }
    return {};
}

QString Checksum::text() const {
    return algorithm_name(algorithm) + u':' + hex;
}

std::optional<Checksum> parse_checksum(QStringView text) {
    const QStringView t = text.trimmed();
    const qsizetype colon = t.indexOf(u':');
    QStringView hex = t;
    std::optional<HashAlgorithm> algorithm;
    // A name in front binds the length: "sha1:" followed by 64 digits is refused, though the same
    // 64 digits alone would be taken as SHA-256. A leading colon gives an empty name and is
    // refused too.
    if (colon >= 0) {
        algorithm = algorithm_named(t.first(colon));
        if (!algorithm) return std::nullopt;
        hex = t.sliced(colon + 1).trimmed();
        if (hex.size() != hex_length(*algorithm)) return std::nullopt;
    } else {
        for (HashAlgorithm a : {HashAlgorithm::Sha256, HashAlgorithm::Sha1, HashAlgorithm::Md5})
            if (hex.size() == hex_length(a)) algorithm = a;
        if (!algorithm) return std::nullopt;
    }
    if (!all_hex(hex)) return std::nullopt;
    return Checksum{*algorithm, hex.toString().toLower()};
}

std::optional<Checksum> checksum_from_repr_digest(QStringView value) {
    for (QStringView member : value.split(u',')) {
        // key=:base64:;param=... — parameters follow the closing colon.
        const qsizetype eq = member.indexOf(u'=');
        // Members for other algorithms are passed over, but the first sha-256 member decides: if
        // it is malformed the answer is absent, and later members are not tried.
        if (eq < 0 || member.first(eq).trimmed().compare(u"sha-256", Qt::CaseInsensitive) != 0) continue;
        QStringView item = member.sliced(eq + 1).trimmed();
        if (!item.startsWith(u':')) return std::nullopt;
        const qsizetype end = item.indexOf(u':', 1);
        if (end < 0) return std::nullopt;
        const QStringView rest = item.sliced(end + 1).trimmed();
        if (!rest.isEmpty() && !rest.startsWith(u';')) return std::nullopt;
        // For ":abc=:;p=1" the closing colon is at index 5, so four characters from index 1 give
        // "abc=". An empty "::" decodes to no bytes and fails the size test.
        return sha256_from_base64(item.sliced(1, end - 1));
    }
    return std::nullopt;
}

std::optional<Checksum> checksum_from_digest(QStringView value) {
    for (QStringView member : value.split(u',')) {
        const qsizetype eq = member.indexOf(u'=');
        // The split is at the first "=", so padding at the end of the base64 text stays part of
        // the value.
        if (eq < 0 || member.first(eq).trimmed().compare(u"sha-256", Qt::CaseInsensitive) != 0) continue;
        return sha256_from_base64(member.sliced(eq + 1));
    }
    return std::nullopt;
}

QString not_a_checksum_text(const QString& given) {
    return QStringLiteral("The checksum \"%1\" is not a SHA-256, SHA-1 or MD5 digest.").arg(given);
}

QString checksum_mismatch_text(const Checksum& expected, const QString& got_hex) {
    return QStringLiteral("The downloaded file does not match its checksum (expected %1, got %2).")
        .arg(expected.text(), algorithm_name(expected.algorithm) + u':' + got_hex);
}

FileHash hash_file(const QString& path, HashAlgorithm algorithm, const std::function<bool()>& should_stop) {
    FileHash out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        out.error = QStringLiteral("could not open %1: %2").arg(path, file.errorString());
        return out;
    }
    platform::Digest digest(digest_kind(algorithm));
    if (!digest.ok()) {
        out.error = QStringLiteral("could not start the %1 digest").arg(algorithm_name(algorithm));
        return out;
    }
    QByteArray block(HASH_BLOCK, Qt::Uninitialized);
    for (;;) {
        // Asked before the first read as well, so a stop requested beforehand costs no reading. A
        // stopped result has neither hex nor error text.
        if (should_stop && should_stop()) {
            out.stopped = true;
            return out;
        }
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0) {
            out.error = QStringLiteral("could not read %1: %2").arg(path, file.errorString());
            return out;
        }
        // Zero bytes means the end of the file; an empty file gets here at once and goes to finish
        // without an update.
        if (n == 0) break;
        digest.update(block.constData(), static_cast<std::size_t>(n));
    }
    const QByteArray bytes = digest.finish();
    if (bytes.isEmpty()) {
        out.error = QStringLiteral("could not compute the %1 digest").arg(algorithm_name(algorithm));
        return out;
    }
    // Set last, so each earlier return leaves `ok` at its default of false.
    out.ok = true;
    out.hex = QString::fromLatin1(bytes.toHex());
    return out;
}

}  // namespace tolv
