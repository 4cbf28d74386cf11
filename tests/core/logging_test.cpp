/*
 * Exercises the log file end to end: each test sets up logging in its own temporary directory,
 * writes through named loggers and reads the file back as lines. Setup writes a first record of
 * its own, so the expected counts are one higher than what a test logs. The logging state outlives
 * a single test, so the fixture resets it on both sides.
 */
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/logging.h"

using namespace tolv;

namespace {

// A file that cannot be opened and an empty one both give an empty list. The split leaves an empty
// string after the final newline, and that one is dropped so that the list size equals the number
// of records.
QStringList read_lines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    // Windows ends each record with "\r\n".
    QStringList lines = QString::fromUtf8(f.readAll()).replace(QLatin1String("\r\n"), QLatin1String("\n")).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

class LoggingTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_logging_for_tests(); }
    // Runs before the member dir is destroyed, so logging is reset before its directory is
    // removed.
    void TearDown() override { reset_logging_for_tests(); }
    QTemporaryDir dir;
    QString file() const { return dir.filePath("logs/downloader.log"); }
};

}  // namespace

TEST_F(LoggingTest, LineFormatAndIdempotentSetup) {
    EXPECT_EQ(setup_logging_at(file()), file());
    EXPECT_EQ(setup_logging_at(dir.filePath("other.log")), file());  // second call: same path, no new outputs
    EXPECT_EQ(log_path(), file());
    get_logger("manager")->info("launching job {} via {}", 12, "HttpEngine");
    get_logger("http")->warn("slow");
    get_logger("http")->error("broken: ä");
    get_logger("http")->debug("dropped");

    const QStringList lines = read_lines(file());
    // The startup record plus info, warn and error; the debug record is below the level that gets
    // written.
    ASSERT_EQ(lines.size(), 4) << lines.join("\n").toStdString();
    EXPECT_TRUE(lines[0].endsWith("INFO    [tolv] logging started -> " + file()));
    // Level names are padded to seven characters, and the logger suffix is optional because the
    // startup record comes from plain [tolv].
    const QRegularExpression shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (INFO   |WARNING|ERROR  ) \[tolv(\.\w+)?\] .+$)");
    for (const QString& l : lines) EXPECT_TRUE(shape.match(l).hasMatch()) << l.toStdString();
    EXPECT_TRUE(lines[1].endsWith(" INFO    [tolv.manager] launching job 12 via HttpEngine"));
    EXPECT_TRUE(lines[2].endsWith(" WARNING [tolv.http] slow"));
    EXPECT_TRUE(lines[3].endsWith(" ERROR   [tolv.http] broken: ä"));
}

TEST_F(LoggingTest, RecordsBeforeSetupReachNoFile) {
    // The logger is obtained before setup on purpose: the same object must start reaching the file
    // once setup has run, without being fetched again.
    auto early = get_logger("early");
    early->info("before");
    setup_logging_at(file());
    early->info("after");
    const QStringList lines = read_lines(file());
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith("[tolv.early] after"));
}

TEST_F(LoggingTest, RotatesAtTwoMillionBytesKeepingThreeCopies) {
    setup_logging_at(file());
    auto log = get_logger("rot");
    const std::string payload(999, 'x');
    // Each line is about 1,030 bytes: fill the file close to the limit, then cross it.
    qint64 size = QFileInfo(file()).size();
    int n = 0;
    // Stopping 2000 bytes short leaves room for the record that ends the loop, so no rotation can
    // have happened yet. The size is read after each record, which relies on records reaching the
    // disk at once.
    while (size < LOG_MAX_BYTES - 2000) {
        log->info("{} {}", n++, payload);
        size = QFileInfo(file()).size();
    }
    ASSERT_FALSE(QFileInfo::exists(file() + ".1"));
    const qint64 before = size;
    // The startup record is counted too, hence n + 1.
    const qint64 line = before / (n + 1);  // rough size of one record
    while (QFileInfo(file()).size() >= before && !QFileInfo::exists(file() + ".1")) log->info("{} {}", n++, payload);
    ASSERT_TRUE(QFileInfo::exists(file() + ".1"));
    EXPECT_LT(QFileInfo(file() + ".1").size(), LOG_MAX_BYTES);
    EXPECT_GT(QFileInfo(file() + ".1").size(), LOG_MAX_BYTES - 3 * line);
    // The new file starts with the record that did not fit.
    const QStringList fresh = read_lines(file());
    ASSERT_EQ(fresh.size(), 1);
    // n was already incremented after the last record was logged, so that record carries n - 1.
    EXPECT_TRUE(fresh[0].contains(QStringLiteral("[tolv.rot] %1 ").arg(n - 1)));

    // Many more rotations: never more than three numbered copies.
    for (int i = 0; i < 3 * 2000 + 500; ++i) log->info("{} {}", n++, payload);
    EXPECT_TRUE(QFileInfo::exists(file() + ".3"));
    EXPECT_FALSE(QFileInfo::exists(file() + ".4"));
    for (const char* suffix : {"", ".1", ".2", ".3"}) EXPECT_LT(QFileInfo(file() + suffix).size(), LOG_MAX_BYTES);
}

TEST_F(LoggingTest, ConcurrentWritersProduceWholeLines) {
    setup_logging_at(file());
    const std::string filler(100, 'y');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &filler] {
            // Each thread asks for its own logger, so creating loggers is under contention as well
            // as writing. The filler is captured by reference and outlives the threads because
            // they are joined below.
            auto log = get_logger(fmt::format("t{}", t));
            for (int i = 0; i < 200; ++i) log->info("thread {} line {} {}", t, i, filler);
        });
    for (auto& th : threads) th.join();
    const QStringList lines = read_lines(file());
    EXPECT_EQ(lines.size(), 1 + 8 * 200);
    const QRegularExpression whole(R"(^\S+ \S+ INFO    \[tolv\.t\d\] thread \d line \d+ y{100}$)");
    // Starts at 1 because the startup record does not have the threads' shape.
    for (int i = 1; i < lines.size(); ++i) ASSERT_TRUE(whole.match(lines[i]).hasMatch()) << lines[i].toStdString();
}
