#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QStringView>

// The checksum a finished download must have: what the user typed or the server announced, the
// form a job stores it in, and hashing a file to compare.
namespace tolv {

enum class HashAlgorithm { Sha256, Sha1, Md5 };

// "sha256", "sha1" or "md5".
QString algorithm_name(HashAlgorithm algorithm);

struct Checksum {
    HashAlgorithm algorithm = HashAlgorithm::Sha256;
    QString hex;  // lower case, exactly as long as the algorithm's digest

    // The stored form "sha256:…", "sha1:…" or "md5:…".
    QString text() const;
    bool operator==(const Checksum&) const = default;
};

// A checksum typed by a user or stored with a job: "sha256:<hex>", "sha1:<hex>", "md5:<hex>"
// (the name in any case, "sha-256"/"sha-1" too), or bare hex told apart by its length (64, 40,
// 32). Blanks around it are ignored; hex in either case. Absent for anything else, including
// hex of the wrong length for its named algorithm.
std::optional<Checksum> parse_checksum(QStringView text);

// The SHA-256 of the whole file a Repr-Digest value carries ("sha-256=:<base64>:", one of a
// list, parameters allowed); absent when it has none or it is malformed.
std::optional<Checksum> checksum_from_repr_digest(QStringView value);
// The same from the older Digest header ("SHA-256=<base64>", the name in any case).
std::optional<Checksum> checksum_from_digest(QStringView value);

// The failure text of a file whose digest differs.
QString checksum_mismatch_text(const Checksum& expected, const QString& got_hex);
// The failure text of a job whose stored checksum is none of the forms above.
QString not_a_checksum_text(const QString& given);

// What hashing a file came to.
struct FileHash {
    bool ok = false;       // false when the file could not be read or the hashing was stopped
    bool stopped = false;  // `should_stop` answered true
    QString hex;           // the digest in lower-case hex (when ok)
    QString error;         // why it could not be read (when not ok and not stopped)
};

// Hashes the file at `path` with `algorithm`, reading it in large blocks; `should_stop`
// (when given) is asked between blocks.
FileHash hash_file(const QString& path, HashAlgorithm algorithm, const std::function<bool()>& should_stop = {});

}  // namespace tolv
