// Start at log-in: the Run value through an in-memory registry key, and the freedesktop
// autostart entry on the real file system, read back by desktop-entry tools (desktop-file-validate,
// dex, and GLib's launcher, which runs the command it parses).

#include <map>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include "core/logging.h"
#include "maintenance/autostart.h"
#include "platform/fs.h"
#include "platform/run_key.h"

using namespace tolv;

namespace {

// The current user's Run key as a map, with a switch that makes every change fail.
class MemoryRunKey final : public platform::RunKey {
  public:
    // Tests seed and inspect this map directly; such seeding goes past write(), so it leaves
    // `changes` at 0.
    std::map<QString, QString> values;
    // Affects write() and remove() only: read() still answers from the map.
    bool broken = false;
    // Counts changes that took effect. A refused call and the removal of an absent name leave it
    // alone.
    int changes = 0;

    // The refusal comes before the counter and the map are touched, so a failed write leaves the
    // old value standing. A second write under the same name replaces the first and still counts
    // as a change.
    bool write(const QString& name, const QString& data, QString& error) override {
        if (broken) return refuse(error);
        ++changes;
        values[name] = data;
        return true;
    }
    // An absent name is a success, not an error; only a value that was really there counts as a
    // change.
    bool remove(const QString& name, QString& error) override {
        if (broken) return refuse(error);
        if (values.erase(name)) ++changes;
        return true;
    }
    // An absent name gives nullopt, which keeps "no value" apart from a value that is an empty
    // string.
    std::optional<QString> read(const QString& name) override {
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }

  private:
    // Returns false so that a caller can set the error and leave in one statement. The logging
    // test looks for this exact text, so the two must be changed together.
    static bool refuse(QString& error) {
        error = QStringLiteral("[WinError 5] Access is denied");
        return false;
    }
};

// Puts the in-memory key in place of the platform's one for the length of a test. TearDown takes
// it out before the fixture and its `key` member are destroyed, so no pointer to a dead object
// stays behind.
class RunKeyTest : public ::testing::Test {
  protected:
    MemoryRunKey key;
    void SetUp() override { platform::replace_run_key(&key); }
    void TearDown() override { platform::replace_run_key(nullptr); }
};

// A private XDG_CONFIG_HOME for each test.
class DesktopEntryTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    QByteArray saved_config;
    // Only the variable is set; the config folder itself is not created. Turning autostart on
    // therefore has to make the folders it needs, and tests that write an entry by hand call
    // mkpath first.
    void SetUp() override {
        saved_config = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());
    }
    // A variable that was unset comes back as set but empty, since qgetenv gives an empty array
    // for both. EntryFolderFollowsXdgConfigHome expects the two to lead to the same folder.
    void TearDown() override { qputenv("XDG_CONFIG_HOME", saved_config); }

    QString entry() const { return dir.filePath(QStringLiteral("config/autostart/tolvane.desktop")); }
    // A missing entry reads as empty bytes, so a contains() check on it simply fails.
    QByteArray entry_bytes() const {
        QFile f(entry());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Output and error text come back as one string for use in failure messages. `code` receives
    // the exit code, or -1 when the program crashed, which no EXPECT_EQ(code, 0) can mistake for
    // success.
    static QString run(const QString& program, const QStringList& args, int* code = nullptr) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        p.waitForFinished(20000);
        if (code) *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromUtf8(p.readAll());
    }
    // A script at `path` that writes its own path and its arguments, one a line, to `out`.
    static void make_recorder(const QString& path, const QString& out) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The shell gets `printf '%s\n'`, which repeats its format for each argument, so the
        // program's path and its arguments land on separate lines. `out` stands in single quotes
        // and so must not contain one.
        f.write("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out.toUtf8() + "'\n");
        f.close();
        // Without the execute bit the launcher could not start the script.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

}  // namespace

// ---- Run value ------------------------------------------------------------------------------

TEST_F(RunKeyTest, WritesTheQuotedPathWithOrWithoutMinimized) {
    const QString exe = QStringLiteral("C:\\Program Files\\Tolvane\\Tolvane.exe");
    // The arguments are the program's path, autostart on or off, and whether to start minimized.
    EXPECT_TRUE(set_run_key_autostart(exe, true, true));
    EXPECT_EQ(key.values.at(QStringLiteral("Tolvane")),
              QStringLiteral("\"C:\\Program Files\\Tolvane\\Tolvane.exe\" --minimized"));
    EXPECT_TRUE(is_run_key_autostart_enabled());

    EXPECT_TRUE(set_run_key_autostart(exe, true, false));
    EXPECT_EQ(key.values.at(QStringLiteral("Tolvane")), QStringLiteral("\"C:\\Program Files\\Tolvane\\Tolvane.exe\""));
    // The second save replaced the value under the same name instead of adding another.
    EXPECT_EQ(key.values.size(), 1u);
}

// Autostart is already on at the second call, so this fails if saving is skipped whenever a value
// exists: the path has to be written afresh each time.
TEST_F(RunKeyTest, ASaveAfterAMoveWritesTheNewPath) {
    ASSERT_TRUE(set_run_key_autostart(QStringLiteral("C:\\Old\\Tolvane.exe"), true, true));
    ASSERT_TRUE(set_run_key_autostart(QStringLiteral("D:\\Apps\\Tolvane\\Tolvane.exe"), true, true));
    EXPECT_EQ(key.values.at(QStringLiteral("Tolvane")),
              QStringLiteral("\"D:\\Apps\\Tolvane\\Tolvane.exe\" --minimized"));
}

TEST_F(RunKeyTest, RemovingSucceedsWithOrWithoutAValueAndLeavesOthersAlone) {
    key.values[QStringLiteral("OtherApp")] = QStringLiteral("\"C:\\other.exe\"");
    EXPECT_TRUE(set_run_key_autostart(QStringLiteral("C:\\T\\Tolvane.exe"), false, true));
    // The seeded OtherApp went straight into the map and there was no Tolvane value to erase, so
    // the count is still 0.
    EXPECT_EQ(key.changes, 0);
    EXPECT_FALSE(is_run_key_autostart_enabled());

    // A value in a form the program would not write itself is removed too: the name decides, not
    // the content.
    key.values[QStringLiteral("Tolvane")] = QStringLiteral("made by hand");
    EXPECT_TRUE(set_run_key_autostart(QStringLiteral("C:\\T\\Tolvane.exe"), false, true));
    EXPECT_FALSE(is_run_key_autostart_enabled());
    EXPECT_EQ(key.values.size(), 1u);
    EXPECT_TRUE(key.values.count(QStringLiteral("OtherApp")));
}

TEST_F(RunKeyTest, ARegistryErrorIsLoggedAndReturnedAsFalse) {
    QTemporaryDir logs;
    const QString log_file = logs.filePath(QStringLiteral("downloader.log"));
    // Drops any logging set up earlier in this process, so the messages go to this test's own
    // file.
    reset_logging_for_tests();
    setup_logging_at(log_file);
    key.broken = true;
    EXPECT_FALSE(set_run_key_autostart(QStringLiteral("C:\\T\\Tolvane.exe"), true, true));
    // Switching off fails as well, although no value exists: a refused removal must not pass for
    // "nothing to remove".
    EXPECT_FALSE(set_run_key_autostart(QStringLiteral("C:\\T\\Tolvane.exe"), false, true));
    EXPECT_FALSE(is_run_key_autostart_enabled());
    // Buffered messages have to reach the disk before the file is read back below.
    get_logger("autostart")->flush();
    QFile f(log_file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    reset_logging_for_tests();
    EXPECT_TRUE(
        text.contains(QStringLiteral("ERROR   [tolv.autostart] set_autostart failed: [WinError 5] Access is denied")))
        << text.toStdString();
}

TEST_F(RunKeyTest, OffWindowsTheSystemWayIsTheAutostartEntry) {
    if constexpr (platform::IS_WINDOWS) GTEST_SKIP() << "Windows uses the Run key";
    QTemporaryDir config;
    // This fixture looks after the Run key only, so the variable is saved and restored by hand
    // here.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    EXPECT_TRUE(set_autostart(true, true));
    EXPECT_TRUE(is_autostart_enabled());
    // Together with the next check this shows which way was taken: the entry file exists and the
    // Run key was never written.
    EXPECT_TRUE(key.values.empty());
    EXPECT_TRUE(QFileInfo::exists(config.filePath(QStringLiteral("autostart/tolvane.desktop"))));
    EXPECT_TRUE(set_autostart(false, true));
    EXPECT_FALSE(is_autostart_enabled());
    qputenv("XDG_CONFIG_HOME", saved);
}

// ---- autostart entry ------------------------------------------------------------------------

TEST_F(DesktopEntryTest, EntryFolderFollowsXdgConfigHome) {
    EXPECT_EQ(autostart_entry_path(), entry());
    // An empty value and a relative path are both ignored in favour of ~/.config, as the XDG base
    // directory rules ask. TearDown puts the variable back afterwards.
    for (const QByteArray& value : {QByteArray(), QByteArray("relative/config")}) {
        qputenv("XDG_CONFIG_HOME", value);
        EXPECT_EQ(autostart_entry_path(), QDir::homePath() + QStringLiteral("/.config/autostart/tolvane.desktop"));
    }
}

// Paths with blanks, %, quotes, $, backslashes and back-ticks reach the started program unchanged
// when GLib's launcher (what desktop sessions use) parses the entry, and the entry validates.
TEST_F(DesktopEntryTest, AwkwardPathsSurviveARealDesktopEntryParser) {
    if (QStandardPaths::findExecutable(QStringLiteral("gio")).isEmpty()) GTEST_SKIP() << "gio (libglib2.0-bin) missing";
    // Each name carries characters that mean something to a shell or to the Exec line. `%u`, for
    // example, is a field code there, so an unescaped one would not arrive as text.
    const QStringList names{QStringLiteral("plain/tolvane"),          QStringLiteral("with blanks/Tol vane"),
                            QStringLiteral("100% done/tolvane%u"),    QStringLiteral("say \"hi\"/tolvane"),
                            QStringLiteral("$HOME and `id`/tolvane"), QStringLiteral("back\\slash/it's;tolvane")};
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        for (const bool minimized : {true, false}) {
            const QString exe = dir.filePath(QStringLiteral("bin/") + name);
            const QString out = dir.filePath(QStringLiteral("args.txt"));
            // The result of the previous round must go first, or the wait below would end at once
            // on old content.
            QFile::remove(out);
            make_recorder(exe, out);
            ASSERT_TRUE(set_desktop_autostart(exe, true, minimized));
            // No temporary file may remain next to the finished entry.
            EXPECT_FALSE(QFileInfo::exists(entry() + QStringLiteral(".tmp")));

            int code = 0;
            const QString validate = run(QStringLiteral("desktop-file-validate"), {entry()}, &code);
            EXPECT_EQ(code, 0) << validate.toStdString();
            // The validator can print warnings and still exit with 0, so silence is checked as
            // well as the code.
            EXPECT_TRUE(validate.trimmed().isEmpty()) << validate.toStdString();

            const QString launched = run(QStringLiteral("gio"), {QStringLiteral("launch"), entry()}, &code);
            EXPECT_EQ(code, 0) << launched.toStdString();
            QFile f(out);
            // gio may return before the started program has written its file, so this waits for
            // content, up to 200 × 10 ms = 2 s.
            for (int i = 0; i < 200 && !(f.exists() && f.size() > 0); ++i) QThread::msleep(10);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "the entry's command did not run";
            // The recorder's first line is `$0`, the path it was started under; the flag follows
            // only for the minimized start.
            QStringList expected{exe};
            if (minimized) expected << QStringLiteral("--minimized");
            // SkipEmptyParts drops the empty piece after the last newline.
            EXPECT_EQ(QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);
        }
    }
}

TEST_F(DesktopEntryTest, DexReadsTheCommandOfAnInstalledProgram) {
    if (QStandardPaths::findExecutable(QStringLiteral("dex")).isEmpty()) GTEST_SKIP() << "dex missing";
    const QString exe = dir.filePath(QStringLiteral("prefix/bin/tolvane"));
    // The script only has to exist and be executable; a dry run shows the command without running
    // it, so its output file is never read.
    make_recorder(exe, dir.filePath(QStringLiteral("unused")));
    ASSERT_TRUE(set_desktop_autostart(exe, true, true));
    int code = 0;
    const QString shown = run(QStringLiteral("dex"), {QStringLiteral("--dry-run"), entry()}, &code);
    EXPECT_EQ(code, 0) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("Executing command: ") + exe + QStringLiteral(" --minimized")))
        << shown.toStdString();
    // Here dex looks for the entry itself in the autostart folders. It inherits XDG_CONFIG_HOME
    // from this process, which leads it to the test's folder.
    const QString autostart_run = run(QStringLiteral("dex"),
                                      {QStringLiteral("--autostart"), QStringLiteral("--dry-run"),
                                       QStringLiteral("--environment"), QStringLiteral("GNOME")},
                                      &code);
    EXPECT_TRUE(autostart_run.contains(exe)) << autostart_run.toStdString();
}

TEST_F(DesktopEntryTest, UntickingRemovesTheEntryEvenAHandMadeOne) {
    const QString exe = QStringLiteral("/usr/bin/tolvane");
    EXPECT_FALSE(is_desktop_autostart_enabled());
    EXPECT_TRUE(set_desktop_autostart(exe, false, true));  // nothing to remove: fine
    ASSERT_TRUE(set_desktop_autostart(exe, true, true));
    EXPECT_TRUE(is_desktop_autostart_enabled());
    // The quotes belong to the path alone and the flag stands outside them. The newline in the
    // expected text rules out anything after it.
    EXPECT_TRUE(entry_bytes().contains("Exec=\"/usr/bin/tolvane\" --minimized\n"));
    ASSERT_TRUE(set_desktop_autostart(exe, true, false));
    EXPECT_TRUE(entry_bytes().contains("Exec=\"/usr/bin/tolvane\"\n"));
    EXPECT_TRUE(set_desktop_autostart(exe, false, true));
    EXPECT_FALSE(QFileInfo::exists(entry()));

    // Now an entry with another name and another, unquoted command: it counts as on, and switching
    // off deletes it whatever it contains.
    QDir().mkpath(QFileInfo(entry()).absolutePath());
    QFile f(entry());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Desktop Entry]\nType=Application\nName=Mine\nExec=/opt/tolvane/tolvane\n");
    f.close();
    EXPECT_TRUE(is_desktop_autostart_enabled());
    EXPECT_TRUE(set_desktop_autostart(exe, false, true));
    EXPECT_FALSE(QFileInfo::exists(entry()));
    EXPECT_FALSE(is_desktop_autostart_enabled());
}

TEST_F(DesktopEntryTest, HiddenEntriesCountAsOff) {
    struct Case {
        const char* text;
        bool enabled;
    };
    // Blanks around `=` are allowed. Hidden counts only inside the [Desktop Entry] group, so the
    // one under [Desktop Action x] is ignored, and X-Hidden is a different key. With no Hidden at
    // all the entry is on.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=tolvane\nHidden=true\n", false},
        {"[Desktop Entry]\nType=Application\nExec=tolvane\nHidden = true\n", false},
        {"[Desktop Entry]\nType=Application\nExec=tolvane\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=tolvane\n[Desktop Action x]\nHidden=true\n", true},
        {"[Desktop Entry]\nExec=tolvane\nX-Hidden=true\n", true},
    };
    QDir().mkpath(QFileInfo(entry()).absolutePath());
    for (const Case& c : cases) {
        QFile f(entry());
        // Truncate matters because the texts differ in length: the tail of a longer one would
        // otherwise stay behind a shorter one.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.text);
        f.close();
        EXPECT_EQ(is_desktop_autostart_enabled(), c.enabled) << c.text;
    }
}

TEST_F(DesktopEntryTest, AFolderThatCannotBeMadeIsAFailure) {
    // Only the parent is made, so that a plain file can take the name `autostart` and block the
    // folder.
    QDir().mkpath(dir.filePath(QStringLiteral("config")));
    QFile blocker(dir.filePath(QStringLiteral("config/autostart")));  // a file where the folder belongs
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(set_desktop_autostart(QStringLiteral("/usr/bin/tolvane"), true, true));
    EXPECT_FALSE(is_desktop_autostart_enabled());

    // An entry path taken by a folder cannot be removed either.
    QFile::remove(blocker.fileName());
    // mkpath turns tolvane.desktop itself into a folder, and deleting a file of that name then
    // fails.
    QDir().mkpath(entry());
    EXPECT_FALSE(set_desktop_autostart(QStringLiteral("/usr/bin/tolvane"), false, true));
}
