// The main window with the browser bridge on: the server runs from construction with a token
// made first, a POST /add becomes a job through the window, the real quit ends the server and
// drops a hand-over still queued, and Help's "Install browser extension…" refreshes the copy,
// opens it and explains the steps.

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMenuBar>

#include "../ui/ui_fixture.h"
#include "../ui/ui_test_main.h"
#include "core/app_info.h"
#include "core/config.h"
#include "integration/integration_server.h"
#include "manager/manager.h"
#include "platform/desktop.h"
#include "raw_http.h"
#include "ui/main_window.h"

using namespace tolv;
using tolv::test::raw_request;
using tolv::uitest::UiFixture;

namespace {

// Content-Length is the byte size of the body, and Host names the port that is passed in. No token
// is sent: the extension origin alone lets the request through.
std::string post_add(int port, const std::string& body) {
    return "POST /add HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nOrigin: chrome-extension://abcdefghijklmnopabcdefghijklmnop\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// Each slot builds its own fixture, manager and window, so no settings or jobs carry over from one
// to the next.
class BridgeWindowTest : public QObject {
    Q_OBJECT
  private slots:
    void bridgeRunsWithTheWindowAndEndsAtTheRealQuit() {
        UiFixture f;
        // The token is blanked before the window exists, so the 32 characters found below must
        // have been made after this point.
        f.settings->update(SettingsChanges()
                               .set<Key::integration_enabled>(true)
                               .set<Key::show_download_box>(false)
                               .set<Key::integration_token>(""));
        DownloadManager& m = f.start();
        MainWindow w(m, *f.settings, MainWindow::TrayPolicy::Always);
        QStringList messages;
        connect(&w, &MainWindow::tray_message_shown, this,
                [&](const QString&, const QString& text, int) { messages << text; });

        // The token exists before the server answers anyone.
        const QString token = f.settings->get<Key::integration_token>();
        QCOMPARE(token.size(), 32);
        QVERIFY(w.server()->is_running());
        // The port is kept in a local so that the server can still be tried at its old address
        // after it has stopped.
        int port = w.server()->port();
        QVERIFY(is_integration_port(port));

        // The test reads only the fields of the job, so the download itself does not have to
        // succeed.
        const std::string body =
            "{\"url\": \"http://127.0.0.1:9/files/report.pdf\", \"quality\": \"best\", "
            "\"headers\": {\"User-Agent\": \"UA/1\", \"Referer\": \"https://site.test/page\"}, "
            "\"cookies\": [{\"name\": \"sid\", \"value\": \"x\", \"domain\": \"127.0.0.1\", \"path\": \"/\", "
            "\"secure\": false, \"expires\": 0}]}";
        // The reply comes from the server's side while this thread blocks in raw_request. The
        // hand-over waits in the event queue, so the job appears only once the next line runs
        // events.
        QCOMPARE(raw_request(port, post_add(port, body)).status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(int(m.jobs().size()), 1, 5000);
        const Job& job = m.jobs().begin().value();
        QCOMPARE(job.url, QStringLiteral("http://127.0.0.1:9/files/report.pdf"));
        QCOMPARE(job.options.headers.value_or(QMap<QString, QString>()).value("Referer"),
                 QStringLiteral("https://site.test/page"));
        QCOMPARE(job.options.cookies.value_or(nlohmann::ordered_json::array()).at(0).value("name", ""), "sid");
        QCOMPARE(job.options.quality_or_best(), QStringLiteral("best"));
        // Polled as well, since the message need not be there at the moment the job is.
        QTRY_VERIFY(messages.contains(QStringLiteral("Download added from browser.")));

        // A link the manager refuses adds nothing and says nothing about the browser.
        messages.clear();
        // The server still answers 200: it checks that a url is there and hands it over, and the
        // manager refuses the link afterwards.
        QCOMPARE(raw_request(port, post_add(port, "{\"url\": \"ftp://files.test/a.zip\"}")).status, 200);
        // That nothing happens cannot be polled for. qWait runs the event loop, so the queued
        // hand-over is delivered before the two checks.
        QTest::qWait(200);
        QCOMPARE(int(m.jobs().size()), 1);
        QVERIFY(!messages.contains(QStringLiteral("Download added from browser.")));

        // The Options dialog saved with the bridge off stops it; saved with it on restarts it.
        emit w.bridge_settings_saved(false);
        QVERIFY(!w.server()->is_running());
        // Status 0 means that no reply came at all.
        QCOMPARE(raw_request(port, "GET /ping HTTP/1.0\r\n\r\n", 500).status, 0);
        emit w.bridge_settings_saved(true);
        QVERIFY(w.server()->is_running());
        // Read again, because a restart may bind another port. The Host below must carry the new
        // one or the server would refuse the request.
        port = w.server()->port();
        QCOMPARE(raw_request(port, "GET /ping HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n").status,
                 200);

        // The real quit stops the server; a hand-over still on its way is dropped.
        w._quit();
        QVERIFY(w.has_shut_down());
        QVERIFY(!w.server()->is_running());
        QCOMPARE(raw_request(port, "GET /ping HTTP/1.0\r\n\r\n", 500).status, 0);
        // Emitted by hand, this stands for a request that finishes after the quit. processEvents
        // delivers whatever is queued, so a count that stays at 1 shows that the hand-over was
        // dropped.
        emit w.server()->add_requested(AddRequest{.url = "http://127.0.0.1:9/late.zip"});
        QCoreApplication::processEvents();
        QCOMPARE(int(m.jobs().size()), 1);
    }

    // Relies on the fixture's settings leaving the bridge off. The token is made all the same,
    // although no server uses it yet.
    void bridgeStaysOffWhenDisabled() {
        UiFixture f;
        DownloadManager& m = f.start();
        MainWindow w(m, *f.settings, MainWindow::TrayPolicy::Off);
        QVERIFY(!w.server()->is_running());
        QCOMPARE(f.settings->get<Key::integration_token>().size(), 32);
    }

    void installExtensionCopiesOpensAndExplains() {
        UiFixture f;
        DownloadManager& m = f.start();
        MainWindow w(m, *f.settings, MainWindow::TrayPolicy::Off);
        QStringList launched;
        // A program started (xdg-open) or a shell open (Windows), both recorded.
        const auto previous = platform::set_desktop_launcher(
            {[&](const QString& program, const QStringList& args) { launched << program + " " + args.join(' '); },
             [&](const QString& path) { launched << QStringLiteral("open ") + path; }});
        QAction* install = nullptr;
        // The menu is found by its place, second in the bar, and the action by its exact text, so
        // moving the menu or rewording the entry breaks this lookup.
        for (QAction* a : w.menuBar()->actions().value(1)->menu()->actions())
            if (a->text() == QStringLiteral("Install browser extension\u2026")) install = a;
        QVERIFY(install);
        QVERIFY(install->isEnabled());

        QString text;
        // The answer has to be arranged before trigger(), which returns only after the modal box
        // is closed. The callback reads the text while the box is still the active one.
        tolv::uitest::answer_box(QStringLiteral("Install browser extension"), QMessageBox::Ok,
                                 [&] { text = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())->text(); });
        install->trigger();
        // Put back as soon as the action is done: the recorder refers to the local list above and
        // must not be called after this slot ends.
        platform::set_desktop_launcher(previous);

        const QString copy = installed_extension_dir();
        QVERIFY(QFile::exists(copy + QStringLiteral("/manifest.json")));
        QVERIFY(QFile::exists(copy + QStringLiteral("/background.js")));
        QCOMPARE(launched.size(), 1);
        // Only containment is checked, since the entry starts with either a program name or "open
        // ", and its path may use native separators.
        QVERIFY2(QDir::fromNativeSeparators(launched[0]).contains(copy), qPrintable(launched[0]));
        // The newline on both sides requires the path to stand on a line of its own.
        QVERIFY2(text.contains(QStringLiteral("\n") + QDir::toNativeSeparators(copy) + QStringLiteral("\n")),
                 qPrintable(text));
        // The steps are matched as fragments. The Firefox one spans a line break, which ties the
        // second "1." to its heading.
        for (const char* step :
             {"1. Open the browser's extensions page.", "2. Turn on Developer mode (top right).",
              "3. Click Load unpacked", "install it in Firefox:\n1. Open about:debugging#/runtime/this-firefox.",
              "2. Click Load Temporary Add-on\u2026", "3. Select manifest.json", "no port or token to type in"})
            QVERIFY2(text.contains(QString::fromUtf8(step)), step);
    }
};

// The moc file has to be included below because the Q_OBJECT class is declared in a source file
// and not in a header.
TOLV_UI_TEST_MAIN(BridgeWindowTest)
#include "bridge_window_test.moc"
