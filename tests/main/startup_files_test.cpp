#include <csignal>
#include <memory>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include "core/database.h"
#include "core/job.h"

// The real program started on a data folder whose files are not what it expects: each start
// either comes up or says what is wrong, promptly; none hangs.
namespace {

class StartupFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        QDir().mkpath(folder());
    }
    void TearDown() override {
        if (proc_.state() != QProcess::NotRunning) {
            proc_.kill();
            proc_.waitForFinished(5000);
        }
    }

    QString folder() const { return root_.path() + QStringLiteral("/Tolvane"); }
    QString file(const char* name) const { return folder() + QLatin1Char('/') + QLatin1String(name); }

    void write_settings() {
        QFile s(file("settings.json"));
        ASSERT_TRUE(s.open(QIODevice::WriteOnly));
        s.write(R"({"_qorm_layout_migrated": true, "auto_resume_on_start": false, "integration_enabled": false,
                    "auto_check_updates": false, "auto_update_ytdlp": false, "clipboard_monitor": false})");
    }

    void start() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), root_.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        proc_.setProcessEnvironment(env);
        proc_.start(QStringLiteral(TOLV_BINARY_DIR "/tolvane"), {});
        ASSERT_TRUE(proc_.waitForStarted(10000));
    }

    // Reads the program's console until `needle` shows; the time it took, or -1.
    qint64 wait_for_console(const QByteArray& needle, int ms) {
        QElapsedTimer t;
        t.start();
        while (!err_.contains(needle) && t.elapsed() < ms && proc_.state() == QProcess::Running) {
            proc_.waitForReadyRead(50);
            err_ += proc_.readAllStandardError();
        }
        err_ += proc_.readAllStandardError();
        return err_.contains(needle) ? t.elapsed() : -1;
    }

    // The manager is up (it makes the running marker just before the window).
    bool wait_until_up(int ms = 20000) {
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired() && proc_.state() == QProcess::Running) {
            if (QFile::exists(file(".running"))) return true;
            QThread::msleep(20);
        }
        return false;
    }

    void end_cleanly() {
        ::kill(static_cast<pid_t>(proc_.processId()), SIGTERM);
        EXPECT_TRUE(proc_.waitForFinished(15000));
        EXPECT_EQ(proc_.exitCode(), 0);
    }

    QTemporaryDir root_;
    QProcess proc_;
    QByteArray err_;
};

}  // namespace

// A settings file that is a FIFO would wait for a writer for ever; one that links to a device
// would be read without end. Neither keeps the window from coming up; what stood there is
// kept aside, like any other unreadable settings file, and a proper file takes its place.
TEST_F(StartupFilesTest, SettingsThatAreNoRegularFileDoNotHoldUpTheStart) {
    for (const char* kind : {"fifo", "device"}) {
        SCOPED_TRACE(kind);
        const QString settings = file("settings.json");
        if (QByteArray(kind) == "fifo") {
            ASSERT_EQ(::mkfifo(QFile::encodeName(settings).constData(), 0600), 0);
        } else {
            ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), settings));
        }
        start();
        EXPECT_TRUE(wait_until_up()) << err_.toStdString() << proc_.readAllStandardError().toStdString();
        EXPECT_TRUE(QFileInfo(settings).isFile() && !QFileInfo(settings).isSymLink());
        const QStringList aside = QDir(folder()).entryList({QStringLiteral("settings.json.damaged-*")}, QDir::System);
        EXPECT_EQ(aside.size(), 1) << QDir(folder()).entryList().join(' ').toStdString();
        end_cleanly();
        for (const QString& name : aside) QFile::remove(folder() + QLatin1Char('/') + name);
        QFile::remove(settings);
        QFile::remove(file(".running"));
    }
}

// A download list with a damaged page: the window comes up with the jobs that could be read,
// the damaged file lies aside, and new jobs go to the fresh file.
TEST_F(StartupFilesTest, ADamagedDownloadListIsReplacedAndWhatCanBeReadGoesOn) {
    write_settings();
    constexpr int JOBS = 80;
    {
        tolv::Database db(file("downloads.db"), tolv::Database::ConnectionMode::PerOperation);
        for (int i = 0; i < JOBS; ++i) {
            tolv::Job j;
            j.url = QStringLiteral("https://files.example.com/%1.zip").arg(i);
            j.status = tolv::Status::PAUSED;
            j.output_path = root_.path();
            j.options.description = QString(700, QLatin1Char('x'));
            db.insert(j);
        }
    }
    {
        QFile f(file("downloads.db"));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(f.size() / 2 / 4096 * 4096));  // one page in the middle
        f.write(QByteArray(4096, '\x5a'));
    }
    start();
    ASSERT_TRUE(wait_until_up()) << err_.toStdString();
    EXPECT_GE(wait_for_console("kept the damaged job database as", 5000), 0) << err_.toStdString();
    EXPECT_EQ(
        QDir(folder()).entryList({QStringLiteral("downloads.db.damaged-*")}).filter(QRegularExpression("\\d$")).size(),
        1);
    end_cleanly();
    tolv::Database fresh(file("downloads.db"));
    const auto rows = fresh.get_all();
    EXPECT_GT(rows.size(), JOBS / 2);
    EXPECT_LT(rows.size(), JOBS);
}

// Another program holding the download list's lock gets its message within two seconds of
// the start, not after a long wait with no window at all.
TEST_F(StartupFilesTest, ALockedDownloadListIsReportedWithinTwoSeconds) {
    write_settings();
    { tolv::Database db(file("downloads.db")); }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(file("downloads.db")).constData(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE jobs SET status = status;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    start();
    ASSERT_GE(wait_for_console("starting Tolvane", 15000), 0) << err_.toStdString();
    const qint64 took = wait_for_console("is locked by another program", 10000);
    EXPECT_GE(took, 0) << err_.toStdString();
    EXPECT_LT(took, 2000);
    EXPECT_FALSE(QFile::exists(file(".running")));
    sqlite3_close(other);
}
