#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/children.h"

// The real executable in its child modes, each run in an empty data folder.
namespace {

struct ChildRun {
    int exit_code = -1;
    QByteArray out, err;
    QStringList files;  // what the run left in the data folder, relative paths
};

ChildRun run_tolvane(const QStringList& args, const QByteArray& input) {
    QTemporaryDir data;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", data.path());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TOLV_BINARY_DIR "/tolvane"), args);
    EXPECT_TRUE(p.waitForStarted(10000));
    p.write(input);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(20000));
    ChildRun r;
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    QDirIterator it(data.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) r.files << QDir(data.path()).relativeFilePath(it.next());
    r.files.sort();
    return r;
}

}  // namespace

TEST(ProcessModes, DownloadChildWithoutAJobLineExitsOneSilently) {
    for (const QStringList& args : {QStringList{"--tolv-download"}, QStringList{"x", "--tolv-download", "--minimized"}}) {
        for (const QByteArray& input : {QByteArray(), QByteArray("{not json\n")}) {
            const ChildRun r = run_tolvane(args, input);
            EXPECT_EQ(r.exit_code, 1) << args.join(' ').toStdString();
            EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
            EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
            // Only the settings file: no log folder, no database.
            EXPECT_EQ(r.files, (QStringList{"Tolvane", "Tolvane/settings.json"}));
        }
    }
}

TEST(ProcessModes, WorkerFlagWinsOverDownloadFlag) {
    const ChildRun r = run_tolvane({"--tolv-download", "--tolv-worker"}, R"({"kind":"nope"})");
    EXPECT_EQ(r.exit_code, 0);
    const int at = r.out.lastIndexOf(tolv::MARKER);
    ASSERT_GE(at, 0) << r.out.toStdString();
    const auto reply = nlohmann::json::parse(r.out.mid(at + qstrlen(tolv::MARKER)).toStdString());
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "unknown worker job: nope");
    EXPECT_EQ(r.files, (QStringList{"Tolvane", "Tolvane/settings.json"}));
}
