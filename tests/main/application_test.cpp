/*
 * Tests which process mode a command line selects, and that an exception escaping an event handler
 * is logged while the event loop keeps running. The mode test is a table of argument lists passed
 * to choose_mode. The logging test posts an event to an object that throws, spins the loop, then
 * reads the log file back. main sets up the private folders before it constructs the application
 * object, and returns 2 without running a test if that fails.
 */
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "core/errors.h"
#include "core/logging.h"
#include "main/application.h"
#include "main/startup.h"
#include "support/private_folders.h"

using namespace tolv;

namespace {

// Throws from its event handler, as a buggy slot or widget might.
class Thrower : public QObject {
  public:
    int handled = 0;
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) {
            // Counted before the throw, so the test can still see that the event arrived.
            ++handled;
            throw RuntimeError(std::string("the handler broke"));
        }
        return QObject::event(e);
    }
};

}  // namespace

class ApplicationTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test calls this first, then runs the slot of the same name without _data once per row.
    void modeIsChosenByFlagMembership_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("mode");
        QTest::newRow("none") << QStringList{"tolvane"} << int(ProcessMode::Gui);
        QTest::newRow("minimized") << QStringList{"tolvane", "--minimized"} << int(ProcessMode::Gui);
        QTest::newRow("download") << QStringList{"tolvane", "x", "--tolv-download"} << int(ProcessMode::DownloadChild);
        QTest::newRow("worker") << QStringList{"tolvane", "--tolv-worker"} << int(ProcessMode::ProbeChild);
        // The worker flag wins although it comes second, so position does not decide.
        QTest::newRow("both") << QStringList{"tolvane", "--tolv-download", "--tolv-worker"}
                              << int(ProcessMode::ProbeChild);
        QTest::newRow("fork server") << QStringList{"tolvane", "--tolv-forkserver"} << int(ProcessMode::ForkServer);
        // A forked child's command line names both: it is a download child.
        QTest::newRow("forked child") << QStringList{"tolvane", "--tolv-download", "--tolv-forkserver"}
                                      << int(ProcessMode::DownloadChild);
        // Arguments must equal a flag as a whole: neither the extra "s" nor the "=1" form counts,
        // which leaves the GUI mode.
        QTest::newRow("not a prefix match")
            << QStringList{"tolvane", "--tolv-downloads", "--tolv-worker=1"} << int(ProcessMode::Gui);
    }
    void modeIsChosenByFlagMembership() {
        QFETCH(QStringList, args);
        QFETCH(int, mode);
        QCOMPARE(int(choose_mode(args)), mode);
    }

    void failureInAnEventHandlerIsLoggedAndTheLoopGoesOn() {
        QTemporaryDir dir;
        const QString log = dir.filePath("logs/downloader.log");
        setup_logging_at(log);
        Thrower thrower;
        bool later_ran = false;
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
        // Neither the posted event nor this timer is handled until the wait below spins the loop,
        // so later_ran turning true shows the loop outlived the throw.
        QTimer::singleShot(50, [&] { later_ran = true; });
        QTRY_VERIFY_WITH_TIMEOUT(later_ran, 5000);
        QCOMPARE(thrower.handled, 1);
        QFile f(log);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Windows ends each record with "\r\n".
        const QString text = QString::fromUtf8(f.readAll()).replace(QLatin1String("\r\n"), QLatin1String("\n"));
        QVERIFY2(text.contains("ERROR   [tolv.main] uncaught exception\nRuntimeError: the handler broke"),
                 qPrintable(text));
        reset_logging_for_tests();
    }
};

int main(int argc, char** argv) {
    QTemporaryDir root;
    if (!root.isValid() || !tolv::test::use_private_folders(root.path())) return 2;
    TolvApplication app(argc, argv);
    ApplicationTest t;
    return tolv::test::end_test_process(root, QTest::qExec(&t, argc, argv));
}

#include "application_test.moc"
