// The main window's ways in: Add URL with and without the Download box, the browser hand-over
// slot, and the clipboard monitor (the application clipboard of the offscreen platform).

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include "core/app_info.h"
#include "core/categories.h"
#include "core/helpers.h"
#include "engines/isolation/children.h"
#include "integration/integration_server.h"
#include "ui/add_dialog.h"
#include "support/stand_in.h"
#include "ui/checksum_field.h"
#include "ui/download_box.h"
#include "ui/download_table_model.h"
#include "ui/main_window.h"
#include "ui_fixture.h"
#include "ui_test_main.h"

using namespace tolv;
using tolv::uitest::UiFixture;

namespace {

// Runs a MainWindow over a fixture's manager and settings, feeds it links through add_url(),
// add_from_extension() and the clipboard, and checks the jobs and tray messages that come out. The
// boxes are modal: the call that opens one returns only after it has closed. So whatever answers a
// box, a polling timer or a handler for its title, has to be in place before that call. Within a
// test the jobs stay in the manager from step to step, so each expected count builds on the ones
// before. The tests switch show_download_box on the way to compare the way through the box with
// the direct one.
const QString BOX = QStringLiteral("Download File Info");

// Records every Download box that opens while it lives (its link, editability, video mode and
// quality) and answers it with `press`: "start", "later" or "cancel".
struct BoxWatcher {
    // What a box looked like when first noticed, taken before the watcher types or clicks. A link
    // typed through `type_url` therefore does not show up in `url`.
    struct Seen {
        QString url;
        bool editable;
        bool video;
        QString quality;
    };
    QList<Seen> seen;
    // Read anew for each box, so a test can change it between two calls. Text other than "start"
    // or "later" ends in reject().
    QString press = QStringLiteral("cancel");
    // Stays set after use. It does nothing to a box that opens with a link in it, and the empty
    // default leaves an empty field empty.
    QString type_url;  // typed into an editable, empty link field
    QTimer timer;

    BoxWatcher() {
        // The modal box runs its own event loop, and that loop delivers these ticks while the test
        // waits inside the call that opened the box. The timer is a member and ends with the
        // watcher, so `this` is valid whenever the handler runs.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<DownloadInfoDialog*>(QApplication::activeModalWidget());
            // The mark sits on the box itself, so a box still open at the next tick is neither
            // recorded nor answered twice. It goes away with the box, so a later one counts as new
            // even at the same address.
            if (!box || !box->isVisible() || box->windowTitle() != BOX || box->property("seen").toBool()) return;
            box->setProperty("seen", true);
            seen.append({box->url_edit()->text(), !box->url_edit()->isReadOnly(), box->video_mode(),
                         box->quality_combo()->currentText()});
            if (!type_url.isEmpty() && box->url_edit()->text().isEmpty()) {
                // setText() does not emit editingFinished; Qt sends that on Return or when the
                // field loses focus. Without the line below, whatever the box does with a finished
                // link would not run before the click.
                box->url_edit()->setText(type_url);
                emit box->url_edit()->editingFinished();  // as when the focus moves on to a button
            }
            if (press == QStringLiteral("start"))
                box->start_button()->click();
            else if (press == QStringLiteral("later"))
                box->later_button()->click();
            else
                box->reject();
        });
        timer.start(10);
    }
};

// The wait keeps the event loop running for 30 ms, so a notice or box that comes a little late is
// still there before the caller checks. This matters most where the check is that nothing opened.
void set_clipboard(const QString& text) {
    QGuiApplication::clipboard()->setText(text);
    QTest::qWait(30);
}

}  // namespace

// Qt Test runs the private slots one by one. Each builds its own fixture and window, so no jobs or
// settings are handed from one test to the next.
class AddingTest : public QObject {
    Q_OBJECT
  private slots:
    // Three ways through add_url() on one window: cancelled, added for later and started. The job
    // count goes 0, 1, 2, and a last call with the box switched off must bring up the other
    // dialog.
    void add_url_follows_the_setting() {
        UiFixture f;
        f.start();
        // Declared after the fixture, so it is destroyed first, while the fixture whose manager
        // and settings it was given still exists.
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);

        // With the box: an empty, editable link outside video mode; Cancel adds nothing.
        BoxWatcher watch;
        w.add_url();
        QCOMPARE(watch.seen.size(), 1);
        QCOMPARE(watch.seen[0].url, QString());
        QVERIFY(watch.seen[0].editable);
        QVERIFY(!watch.seen[0].video);
        QCOMPARE(f.manager->jobs().size(), 0);

        // Download Later: added and left paused.
        watch.press = QStringLiteral("later");
        // Typed only because the box opens with an empty link field. File name and category are
        // both worked out from this link: the last part of the path gives "tool.msi", and its
        // ending gives PROGRAMS.
        watch.type_url = QStringLiteral("https://files.example.com/pkg/tool.msi");
        w.act_add()->trigger();
        QCOMPARE(f.manager->jobs().size(), 1);
        const Job later = f.manager->jobs().cbegin().value();
        QCOMPARE(later.status, Status::PAUSED);
        QCOMPARE(later.filename.value_or(QString()), QStringLiteral("tool.msi"));
        QCOMPARE(later.category, Category::PROGRAMS);

        // Start Download: added to start as the queue allows.
        watch.press = QStringLiteral("start");
        watch.type_url = QStringLiteral("https://files.example.com/pkg/other.zip");
        w.add_url();
        QCOMPARE(f.manager->jobs().size(), 2);
        // The new job is found by its link, not by its place among the jobs. Only PAUSED is ruled
        // out, because a job allowed to start may already have moved on to another state by now.
        for (const Job& j : f.manager->jobs())
            if (j.url.endsWith(QStringLiteral("other.zip"))) QVERIFY(j.status != Status::PAUSED);

        // Without the box: the plain add dialog.
        f.settings->update(SettingsChanges().set<Key::show_download_box>(false));
        bool plain = false;
        // Set up before add_url(), which blocks while the dialog is open. The cast checks the
        // class of the dialog as well as its title, and reject() lets the blocked call return.
        uitest::on_modal_titled(QStringLiteral("Add Download"), [&plain](QWidget* d) {
            plain = qobject_cast<AddDialog*>(d) != nullptr;
            qobject_cast<QDialog*>(d)->reject();
        });
        w.add_url();
        QVERIFY(plain);
    }

    // A video added for later shows the title and size the box showed, not its link and "—".
    void a_video_for_later_keeps_the_title_and_size_shown() {
        QTemporaryDir tools;
        // Takes the place of the worker that looks up a video's title. Its answer holds one
        // format, 720 lines high, mp4, 7340032 bytes (7 x 1048576), which is where the name and
        // size expected below come from. It and its folder are declared before the window and so
        // outlast it.
        const test::StandIn probe(tools.path(),
                                  "drain\nout >>>TOLV_JSON>>>{\"ok\":true,\"title\":\"Deep Talk\",\"page_url\":\"u\","
                                  "\"formats\":[{\"id\":\"best\",\"label\":\"Best\",\"height\":720,\"ext\":\"mp4\","
                                  "\"filesize\":7340032,\"kind\":\"video\"}]}\n");
        UiFixture f;
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        // This has to come before add_url(), since the box asks for the title as soon as it has a
        // link. The setting belongs to no window, so it is replaced again once the box has closed.
        set_worker_executable_for_tests(test::StandIn::program());  // the box's title probe
        bool video = false, probed = false;
        uitest::on_modal_titled(BOX, [&](QWidget* d) {
            auto* box = qobject_cast<DownloadInfoDialog*>(d);
            video = box && box->video_mode();
            if (!box) return;
            // Waiting here keeps events flowing while the box stays open, so the probe's answer
            // can reach it. The wait ends as soon as the size appears. A click before that would
            // add the job without the title and size this test is about.
            probed = QTest::qWaitFor([box] { return box->size_label()->text() == human_size(7340032); }, 15000);
            // After 15 seconds without an answer the box is cancelled, so add_url() returns and
            // the test fails on `probed` instead of hanging.
            if (probed)
                box->later_button()->click();
            else
                box->reject();
        });
        w.add_url(QStringLiteral("https://www.youtube.com/watch?v=talk"));
        set_worker_executable_for_tests(QStringLiteral("/bin/false"));
        QVERIFY(video);
        QVERIFY(probed);
        QCOMPARE(f.manager->jobs().size(), 1);
        const Job later = f.manager->jobs().cbegin().value();
        QCOMPARE(later.status, Status::PAUSED);
        QVERIFY(!later.filename.has_value());  // the video engine names the file
        // The job itself has no file name, so the table builds the cell from what the box passed
        // on: the title "Deep Talk" plus the format's ending "mp4". Only the end of the text is
        // compared, which leaves room for something in front of it.
        const int row = w.model()->row_of(later.id);
        QVERIFY(w.model()->index(row, DownloadTableModel::COL_NAME).data().toString().endsWith(QStringLiteral("Deep Talk.mp4")));
        QCOMPARE(w.model()->index(row, DownloadTableModel::COL_SIZE).data().toString(), human_size(7340032));
    }

    void hand_over_from_the_browser() {
        UiFixture f;
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Always);
        // Hand-over messages only (a started job's own notices may come too).
        QList<QVariantList> tray;
        connect(&w, &MainWindow::tray_message_shown, this, [&tray](const QString& t, const QString& m, int ms) {
            if (m == QStringLiteral("Download added from browser.")) tray.append({t, m, ms});
        });
        // Has every field this test follows into the job: link, quality, type, one cookie and two
        // headers. A changed copy of it serves the way without the box.
        const QVariantMap payload = {{"url", "https://www.youtube.com/watch?v=abc123"},
                                     {"quality", "720p"},
                                     {"type", "youtube"},
                                     {"headers", QVariantMap{{"User-Agent", "UA/1"}, {"Cookie", "a=b"}}},
                                     {"cookies", QVariantList{QVariantMap{{"name", "a"}, {"value", "b"}}}}};

        // With the box: video mode, 720p preselected, the window comes back; Start adds the job.
        BoxWatcher watch;
        watch.press = QStringLiteral("start");
        w.add_from_extension(handover_request(variant_to_json(payload)));
        QVERIFY(w.isVisible());
        QCOMPARE(watch.seen.size(), 1);
        QVERIFY(watch.seen[0].video);
        QVERIFY(!watch.seen[0].editable);
        // The quality comes from the payload. The watcher reads it before pressing Start, so this
        // is the box's preselection and not a later choice.
        QCOMPARE(watch.seen[0].quality, QStringLiteral("720p"));
        QCOMPARE(f.manager->jobs().size(), 1);
        const Job boxed = f.manager->jobs().cbegin().value();
        QCOMPARE(boxed.jtype, JobType::YOUTUBE);
        QCOMPARE(boxed.options.quality.value_or(""), QStringLiteral("720p"));
        QCOMPARE(boxed.options.headers->value("User-Agent"), QStringLiteral("UA/1"));
        QCOMPARE(boxed.options.cookies->size(), size_t{1});
        QCOMPARE(tray.size(), 1);
        QCOMPARE(tray[0][0].toString(), QString::fromLatin1(APP_NAME));
        QCOMPARE(tray[0][1].toString(), QStringLiteral("Download added from browser."));
        // The time on screen tells the two ways apart: 2000 ms after the box, 2500 ms for a link
        // added directly, as checked further down.
        QCOMPARE(tray[0][2].toInt(), 2000);

        // Cancelled: nothing added, no message.
        watch.press = QStringLiteral("cancel");
        // The job from the first round is still there, so "nothing added" shows as a count that
        // stays at 1, for the jobs and for the messages alike.
        w.add_from_extension(handover_request(variant_to_json(payload)));
        QCOMPARE(f.manager->jobs().size(), 1);
        QCOMPARE(tray.size(), 1);

        // Without the box: added at once to the default folder, the window restored.
        f.settings->update(SettingsChanges().set<Key::show_download_box>(false));
        // Hidden first, because the window is still visible from the round before and isVisible()
        // would otherwise prove nothing.
        w.hide();
        QVariantMap direct = payload;
        direct["url"] = QStringLiteral("https://www.youtube.com/watch?v=zzz999");
        // The name tries to climb two folders up. Only its last part, "Clip.mp4", reaches the job,
        // so the file stays in the download folder.
        direct["filename"] = QStringLiteral("../../Clip.mp4");
        w.add_from_extension(handover_request(variant_to_json(direct)));
        QVERIFY(w.isVisible());
        QCOMPARE(f.manager->jobs().size(), 2);
        for (const Job& j : f.manager->jobs()) {
            if (!j.url.endsWith(QStringLiteral("zzz999"))) continue;
            QCOMPARE(j.jtype, JobType::YOUTUBE);
            QCOMPARE(j.output_path, f.settings->get<Key::download_dir>());
            QCOMPARE(j.filename.value_or(QString()), QStringLiteral("Clip.mp4"));
            QCOMPARE(j.options.quality.value_or(""), QStringLiteral("720p"));
        }
        QCOMPARE(tray.size(), 2);
        QCOMPARE(tray[1][2].toInt(), 2500);

        // A refused link: nothing added, no hand-over message.
        tray.clear();
        // Built by hand and not through handover_request(), so the text reaches the window exactly
        // as written. Apart from the link, the request keeps its defaults.
        w.add_from_extension({.url = "not a link"});
        QCOMPARE(f.manager->jobs().size(), 2);
        QVERIFY(tray.isEmpty());

        // A bare payload takes the defaults.
        f.settings->update(SettingsChanges().set<Key::show_download_box>(true));
        watch.press = QStringLiteral("later");
        watch.seen.clear();
        w.add_from_extension(handover_request(nlohmann::ordered_json{{"url", "https://files.example.com/d/report.pdf"}}));
        QCOMPARE(watch.seen.size(), 1);
        QVERIFY(!watch.seen[0].video);
        for (const Job& j : f.manager->jobs()) {
            if (!j.url.endsWith(QStringLiteral("report.pdf"))) continue;
            QCOMPARE(j.status, Status::PAUSED);
            QCOMPARE(j.options.quality.value_or(""), QStringLiteral("best"));
            // Checks only that both values are set, not that they hold anything: a payload without
            // headers and cookies still gives the job both.
            QVERIFY(j.options.headers && j.options.cookies);
        }
    }

    // A hand-over's checksum: stored in one form with or without the box, shown in the box's
    // field; one that is no checksum keeps the box from starting the download.
    void hand_over_checksum() {
        UiFixture f;
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        // Comes without an algorithm name, in capitals, and with a leading blank in the payload.
        // Its 64 hex digits make 256 bits, and the job stores it as "sha256:" followed by the same
        // digits in lower case.
        const QString hex = QStringLiteral("9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08");
        const QString stored = QStringLiteral("sha256:") + hex.toLower();
        const auto payload = [&hex](const char* name) {
            return handover_request(nlohmann::ordered_json{
                {"url", "https://files.example.com/d/" + std::string(name)}, {"checksum", " " + hex.toStdString()}});
        };
        // Gives null when no link ends in `name`, which is how the refused download is checked.
        // The job is looked up again for each check and not kept across additions.
        const auto job_named = [&f](const QString& name) -> const Job* {
            for (const Job& j : f.manager->jobs())
                if (j.url.endsWith(name)) return &j;
            return nullptr;
        };
        QString shown;
        bool refused_blocks_start = false;
        QTimer timer;
        // Answers both boxes of this test and tells them apart by the text in the checksum field.
        // No mark for boxes already seen is needed, since each branch ends by closing the box.
        connect(&timer, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<DownloadInfoDialog*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            QLineEdit* field = box->checksum_field()->edit();
            if (field->text() == QStringLiteral("md5:nope")) {
                // With a bad checksum both buttons are disabled and a click would do nothing, so
                // the box is closed with reject().
                refused_blocks_start = !box->start_button()->isEnabled() && !box->later_button()->isEnabled() &&
                                       box->checksum_field()->error_label()->isVisible();
                box->reject();
                return;
            }
            shown = field->text();
            box->start_button()->click();
        });
        timer.start(10);

        w.add_from_extension(payload("boxed.iso"));
        QCOMPARE(shown, stored);
        QVERIFY(job_named(QStringLiteral("boxed.iso")));
        QCOMPARE(job_named(QStringLiteral("boxed.iso"))->options.checksum.value_or(QString()), stored);

        AddRequest bad = payload("bad.iso");
        // Written over the parsed request, so the box receives this text as it stands, whatever
        // handover_request() does to a checksum.
        bad.options.checksum = QStringLiteral("md5:nope");
        w.add_from_extension(bad);
        QVERIFY(refused_blocks_start);
        QVERIFY(!job_named(QStringLiteral("bad.iso")));

        // From here on nothing answers a box. The last hand-over has to add its job without
        // opening one.
        timer.stop();
        f.settings->update(SettingsChanges().set<Key::show_download_box>(false));
        w.add_from_extension(payload("direct.iso"));
        QVERIFY(job_named(QStringLiteral("direct.iso")));
        QCOMPARE(job_named(QStringLiteral("direct.iso"))->options.checksum.value_or(QString()), stored);
    }

    void clipboard_monitor() {
        UiFixture f;
        // Seeded before start(), so the link is already in the list when the monitor first looks
        // at the clipboard. This job also accounts for one of the two counted near the end.
        f.seed(QStringLiteral("listed.iso"), Status::PAUSED, QStringLiteral("compressed"),
               QStringLiteral("https://files.example.com/listed.iso"));
        f.start();
        f.settings->update(
            SettingsChanges().set<Key::show_download_box>(false));  // the monitor uses the box regardless
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        BoxWatcher watch;

        const QString zip = QStringLiteral("https://files.example.com/a/file.zip");
        // The blanks and the line break around the link are cut off: the box and clip_last() both
        // give the bare link. The watcher cancels, so no job is added.
        set_clipboard(QStringLiteral("  ") + zip + QStringLiteral("\n"));
        QCOMPARE(watch.seen.size(), 1);
        QCOMPARE(watch.seen[0].url, zip);
        QVERIFY(!watch.seen[0].editable);
        QCOMPARE(w.clip_last(), zip);

        // Nothing opens for these (a box runs modally inside the clipboard signal, so the watcher
        // has seen and closed it by the time the change returns).
        for (const QString& text :
             {zip, QStringLiteral("https://site.example/page.html"),
              QStringLiteral("https://www.youtube.com/watch?v=abc"), QStringLiteral("magnet:?xt=urn:btih:abcdef"),
              QStringLiteral("https://files.example.com/a b.zip"), QStringLiteral("hello world"),
              QStringLiteral("https://files.example.com/listed.iso"),
              QStringLiteral("https://files.example.com/listed.iso")}) {
            // In turn: the link just handled, a web page, a video page, a magnet link, a link with
            // a blank inside, plain words, and a link that already has a job, copied twice. The
            // count must still be 1 after each of them.
            set_clipboard(text);
            QVERIFY2(watch.seen.size() == 1, qPrintable(text));
        }
        QCOMPARE(watch.seen.size(), 1);
        // The listed link is remembered even though no box opened for it.
        QCOMPARE(w.clip_last(), QStringLiteral("https://files.example.com/listed.iso"));

        // Start from a copied link adds the job.
        watch.press = QStringLiteral("start");
        set_clipboard(QStringLiteral("https://files.example.com/b/setup.exe"));
        QCOMPARE(watch.seen.size(), 2);
        // The seeded job and the one just started; the cancelled zip left nothing behind.
        QCOMPARE(f.manager->jobs().size(), 2);

        // Monitor off: nothing is caught.
        f.settings->update(SettingsChanges().set<Key::clipboard_monitor>(false));
        set_clipboard(QStringLiteral("https://files.example.com/c/new.7z"));
        QVERIFY(!QApplication::activeModalWidget());
        // Still the link from before the switch: with the monitor off, a copied link is not even
        // remembered.
        QCOMPARE(w.clip_last(), QStringLiteral("https://files.example.com/b/setup.exe"));
        QCOMPARE(f.manager->jobs().size(), 2);
    }
};

// The test class has Q_OBJECT inside a .cpp file, so its moc file is included after it. Without
// that include the class's meta-object, which Qt Test uses to find the slots, would be missing at
// link time.
TOLV_UI_TEST_MAIN(AddingTest)
#include "adding_test.moc"
