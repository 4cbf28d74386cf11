#include <csignal>
#include <memory>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>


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
