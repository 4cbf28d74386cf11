// A finished HTTP download is hashed before it is called done: against the job's checksum, else
// the digest the server announces. A mismatch fails the job and keeps the bytes under the
// partial name.

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/checksum.h"
#include "engine_runner.h"
#include "support/test_files.h"
#include "support/test_http_server.h"
#include "support/test_jobs.h"

using namespace tolv;
using namespace tolv::test;

namespace {

constexpr std::int64_t SIZE = 3'000'000;

QByteArray pattern_digest(QCryptographicHash::Algorithm a) {
    return QCryptographicHash::hash(pattern_bytes(0, SIZE), a);
}

std::string sha256_base64(const QByteArray& digest) {
    return digest.toBase64().toStdString();
}

struct Case {
    const char* what;
    bool ranges;                      // segmented (true) or one stream (false)
    std::optional<QString> option;    // the job's checksum option
    std::string repr_digest, digest;  // what the server announces ("" for nothing)
    bool good;                        // ends done (else fails with the mismatch text)
};

TEST(ChecksumVerify, FinishedFilesAreHashedBeforeDone) {
    const QByteArray sha256 = pattern_digest(QCryptographicHash::Sha256);
    const QString md5 = QString::fromLatin1(pattern_digest(QCryptographicHash::Md5).toHex());
    const QString wrong_sha1 = QStringLiteral("sha1:") + QString(40, u'0');
    QByteArray other = sha256;
    other[0] = static_cast<char>(other[0] ^ 1);
    const std::string right_b64 = sha256_base64(sha256), wrong_b64 = sha256_base64(other);

    const Case cases[] = {
        {"typed md5, segmented", true, md5.toUpper(), "", "", true},
        {"typed md5, one stream", false, QStringLiteral("md5:") + md5, "", "", true},
        {"wrong sha1, segmented", true, wrong_sha1, "", "", false},
        {"wrong sha1, one stream", false, wrong_sha1, "", "", false},
        {"Repr-Digest", true, std::nullopt, "sha-256=:" + right_b64 + ":", "", true},
        {"wrong Repr-Digest", true, std::nullopt, "sha-256=:" + wrong_b64 + ":", "", false},
        {"wrong Digest, one stream", false, std::nullopt, "", "SHA-256=" + wrong_b64, false},
        {"typed value wins over the server's", true, QStringLiteral("md5:") + md5, "sha-256=:" + wrong_b64 + ":", "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHttpServer srv(SIZE);
        srv.faults().accept_ranges = c.ranges;
        srv.set_file_header("Repr-Digest", c.repr_digest);
        srv.set_file_header("Digest", c.digest);
        QTemporaryDir dir;
        JobOptions options;
        options.checksum = c.option;
        EngineRunner<HttpEngine> r(http_job(srv.url(), dir.path(), 4, QStringLiteral("f.bin"), options));
        r.start();
        ASSERT_TRUE(r.wait());
        const EngineEvents ev = r.events();
        const QString final_path = in(dir, QStringLiteral("f.bin"));
        // The table is told the file is being hashed: the last report before the end, after every byte.
        ASSERT_FALSE(ev.progress.empty());
        EXPECT_TRUE(ev.progress.back().verifying);
        EXPECT_EQ(ev.progress.back().downloaded_bytes, SIZE);
        EXPECT_EQ(ev.progress.back().progress, 100.0);
        EXPECT_EQ(std::count_if(ev.progress.begin(), ev.progress.end(), [](const ProgressEvent& p) { return p.verifying; }), 1);
        if (c.good) {
            EXPECT_EQ(ev.terminal, "done") << ev.detail.toStdString();
            EXPECT_TRUE(file_matches_pattern(final_path, SIZE, srv.seed()));
            continue;
        }
        ASSERT_EQ(ev.terminal, "error");
        const QString expected = c.option ? *c.option : QStringLiteral("sha256:") + QString::fromLatin1(other.toHex());
        const QString got =
            c.option ? QStringLiteral("sha1:") + QString::fromLatin1(pattern_digest(QCryptographicHash::Sha1).toHex())
                     : QStringLiteral("sha256:") + QString::fromLatin1(sha256.toHex());
        EXPECT_EQ(ev.detail, QStringLiteral("The downloaded file does not match its checksum (expected %1, got %2).")
                                 .arg(expected, got));
        // Nothing under the final name; the bytes stay where a resume would find them.
        EXPECT_FALSE(QFileInfo::exists(final_path));
        EXPECT_TRUE(file_matches_pattern(final_path + QStringLiteral(".part"), SIZE, srv.seed()));
        // A mismatch is final, not retried: the probe's GET and the transfer's, or the ranges.
        int whole_gets = 0;
        for (const auto& rq : srv.requests()) whole_gets += rq.method == "GET" && rq.range.empty();
        EXPECT_LE(whole_gets, 2);
    }
}

TEST(ChecksumVerify, AStoredValueThatIsNoChecksumFailsTheRun) {
    TestHttpServer srv(SIZE);
    QTemporaryDir dir;
    JobOptions options;
    options.checksum = QStringLiteral("sha256:abc");
    EngineRunner<HttpEngine> r(http_job(srv.url(), dir.path(), 4, QStringLiteral("f.bin"), options));
    r.start();
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(r.events().terminal, "error");
    EXPECT_TRUE(r.events().detail.contains(QStringLiteral("sha256:abc")));
    EXPECT_FALSE(QFileInfo::exists(in(dir, QStringLiteral("f.bin"))));
}

}  // namespace
