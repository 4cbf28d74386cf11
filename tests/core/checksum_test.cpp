/*
 * Checks the checksum functions from typed text through to the digest of a file on disk. Parsing
 * and both header readers are run over tables of cases, and what they accept is compared in one
 * stored form, a lower-case algorithm name, a colon and lower-case hex. The file tests write into
 * temporary folders and compare hash_file with known digests or with Qt's own hash of the same
 * bytes. The digests of "abc" are shared by the tests, so the constants have to change together.
 */
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include "core/checksum.h"
#include "support/test_files.h"

using namespace tolv;
using tolv::test::in;
using tolv::test::write_file;

namespace {

// Digests of "abc".
const QString ABC_SHA256 = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
const QString ABC_SHA1 = QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d");
const QString ABC_MD5 = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
// The same 32 bytes as ABC_SHA256 in Base64, 44 characters with padding. The header tests feed
// this in and expect the hex form back.
const QString ABC_SHA256_B64 = QStringLiteral("ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");

struct ParseCase {
    QString input;
    std::optional<QString> stored;  // the normalised form, or absent when refused
};

TEST(Checksum, ParsesTypedFormsAndRefusesTheRest) {
    // Without a prefix the length picks the algorithm: 64 hex digits give sha256, 40 sha1, 32 md5.
    // The refused rows sit just outside that: 63 digits, 64 characters ending in a "g", and 33
    // digits.
    const std::vector<ParseCase> cases = {
        {ABC_SHA256, QStringLiteral("sha256:") + ABC_SHA256},
        {ABC_SHA1, QStringLiteral("sha1:") + ABC_SHA1},
        {ABC_MD5, QStringLiteral("md5:") + ABC_MD5},
        {QStringLiteral("  ") + ABC_SHA256.toUpper() + QStringLiteral("\n"), QStringLiteral("sha256:") + ABC_SHA256},
        {QStringLiteral("SHA256:") + ABC_SHA256, QStringLiteral("sha256:") + ABC_SHA256},
        {QStringLiteral("sha-256: ") + ABC_SHA256, QStringLiteral("sha256:") + ABC_SHA256},
        {QStringLiteral("md5:") + ABC_MD5.toUpper(), QStringLiteral("md5:") + ABC_MD5},
        {QStringLiteral("sha1:") + ABC_SHA1, QStringLiteral("sha1:") + ABC_SHA1},
        // A named algorithm with a digest of another length is a typing slip, not a guess.
        {QStringLiteral("sha256:") + ABC_MD5, std::nullopt},
        {QStringLiteral("md5:") + ABC_SHA256, std::nullopt},
        {QStringLiteral("sha512:") + ABC_SHA256, std::nullopt},
        {QStringLiteral(":") + ABC_SHA256, std::nullopt},
        {ABC_SHA256.left(63), std::nullopt},
        {ABC_SHA256.left(63) + u'g', std::nullopt},
        {ABC_MD5 + u'0', std::nullopt},
        {QString(), std::nullopt},
        {QStringLiteral("sha256:"), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_checksum(c.input);
        // Must stop the test on a mismatch, because the comparison below dereferences c.stored,
        // which is absent for refused input.
        ASSERT_EQ(got.has_value(), c.stored.has_value()) << c.input.toStdString();
        if (got) {
            EXPECT_EQ(got->text(), *c.stored) << c.input.toStdString();
            // The stored form reads back as itself: a download child given it verifies the same.
            EXPECT_EQ(parse_checksum(got->text()), got);
        }
    }
}

struct HeaderCase {
    QString value;
    bool repr;  // a Repr-Digest value, else a Digest one
    bool found;
};

TEST(Checksum, TakesSha256FromDigestHeaders) {
    const QString b64 = ABC_SHA256_B64;
    // The two header styles are not interchangeable: Repr-Digest wraps the Base64 in colons,
    // Digest leaves it bare. Other algorithms in the list are passed over, and "AAAA" is valid
    // Base64 but decodes to only 3 bytes.
    const std::vector<HeaderCase> cases = {
        {QStringLiteral("sha-256=:") + b64 + u':', true, true},
        {QStringLiteral("sha-512=:AAAA:, sha-256=:") + b64 + QStringLiteral(":;note=1"), true, true},
        {QStringLiteral("sha-512=:AAAA:"), true, false},
        {QStringLiteral("sha-256=") + b64, true, false},   // a Digest-style value in Repr-Digest
        {QStringLiteral("sha-256=:") + b64, true, false},  // unterminated byte sequence
        {QStringLiteral("sha-256=:AAAA:"), true, false},   // not 32 bytes
        {QStringLiteral("SHA-256=") + b64, false, true},
        {QStringLiteral("MD5=kAFQmDzST7DWlj99KOF/cg==, sha-256=") + b64, false, true},
        {QStringLiteral("sha-256=not*base64"), false, false},
        {QStringLiteral("MD5=kAFQmDzST7DWlj99KOF/cg=="), false, false},
        {QString(), false, false},
    };
    for (const auto& c : cases) {
        const auto got = c.repr ? checksum_from_repr_digest(c.value) : checksum_from_digest(c.value);
        ASSERT_EQ(got.has_value(), c.found) << c.value.toStdString();
        if (got) {
            EXPECT_EQ(got->text(), QStringLiteral("sha256:") + ABC_SHA256);
        }
    }
}

TEST(Checksum, MismatchTextNamesBothDigests) {
    const Checksum want{HashAlgorithm::Md5, ABC_MD5};
    // The bare "00ff" comes out as "md5:00ff": the actual digest takes its prefix from the
    // expected checksum, and its length is not checked.
    EXPECT_EQ(checksum_mismatch_text(want, QStringLiteral("00ff")),
              QStringLiteral("The downloaded file does not match its checksum (expected md5:") + ABC_MD5 +
                  QStringLiteral(", got md5:00ff)."));
}

TEST(Checksum, HashesFilesAcrossBlocks) {
    QTemporaryDir dir;
    const QString small = in(dir, QStringLiteral("abc"));
    write_file(small, "abc");
    EXPECT_EQ(hash_file(small, HashAlgorithm::Sha256).hex, ABC_SHA256);
    EXPECT_EQ(hash_file(small, HashAlgorithm::Sha1).hex, ABC_SHA1);
    EXPECT_EQ(hash_file(small, HashAlgorithm::Md5).hex, ABC_MD5);

    // More than one read block, ending mid-block: every byte counts once.
    QByteArray big((9 << 20) + 7, '\0');
    // Varied bytes (0, 16, 32, 49 and so on) make the digest depend on more than the length, as a
    // file of zeros would not.
    for (qsizetype i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
    const QString large = in(dir, QStringLiteral("large"));
    write_file(large, big);
    const FileHash h = hash_file(large, HashAlgorithm::Sha256);
    ASSERT_TRUE(h.ok);
    // The expected value comes from one pass over the whole buffer in memory, so it does not
    // depend on how hash_file splits its reads.
    EXPECT_EQ(h.hex, QString::fromLatin1(QCryptographicHash::hash(big, QCryptographicHash::Sha256).toHex()));

    const QString empty = in(dir, QStringLiteral("empty"));
    write_file(empty, QByteArray());
    // A file of no bytes still yields a digest, the MD5 of empty input.
    EXPECT_EQ(hash_file(empty, HashAlgorithm::Md5).hex, QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
}

TEST(Checksum, HashingReportsAMissingFileAndAStop) {
    QTemporaryDir dir;
    const FileHash missing = hash_file(in(dir, QStringLiteral("nope")), HashAlgorithm::Sha256);
    // A failure and a requested stop both leave ok false; only the stopped flag tells them apart,
    // so both are checked in each case.
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.stopped);
    EXPECT_TRUE(missing.error.contains(QStringLiteral("nope")));

    const QString path = in(dir, QStringLiteral("f"));
    write_file(path, QByteArray(1 << 20, 'x'));
    // The callback asks for a stop from its first call, so the hash must be abandoned although the
    // file is readable.
    const FileHash stopped = hash_file(path, HashAlgorithm::Sha256, [] { return true; });
    EXPECT_FALSE(stopped.ok);
    EXPECT_TRUE(stopped.stopped);
}

}  // namespace
