#include <vector>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engines/isolation/children.h"
#include "core/config.h"

// The real executable in its child modes, each run in an empty data folder.
namespace {

struct ChildRun {
    int exit_code = -1;
    QByteArray out, err;
    QStringList files;  // what the run left in the data folder, relative paths
    QByteArray settings;  // the settings file it left, if any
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
    QFile settings(QDir(data.path()).filePath(QStringLiteral("Tolvane/settings.json")));
    if (settings.open(QIODevice::ReadOnly)) r.settings = settings.readAll();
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
            // ... holding every key of the table in order, with the first migration done.
            const auto stored = nlohmann::ordered_json::parse(r.settings.toStdString(), nullptr, false);
            ASSERT_TRUE(stored.is_object()) << r.settings.toStdString();
            std::vector<std::string> keys, expected;
            for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
            for (auto it = tolv::settings_defaults().begin(); it != tolv::settings_defaults().end(); ++it)
                expected.push_back(it.key());
            EXPECT_EQ(keys, expected);
            EXPECT_EQ(stored.value("_qorm_layout_migrated", false), true);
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
