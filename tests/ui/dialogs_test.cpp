// The details dialog (texts, live refresh, closing when the job goes, ending its connection)
// and the add-URL dialog (its result map).

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include "core/categories.h"
#include "core/helpers.h"
#include "ui/add_dialog.h"
#include "ui/checksum_field.h"
#include "ui/details_dialog.h"
#include "ui/segment_graph.h"
#include "ui_fixture.h"
#include "ui_test_main.h"

using namespace tolv;
using tolv::uitest::UiFixture;

namespace {

// Checks the details dialog and the add dialog on their own, without a main window. For the first,
// a test seeds a job, starts the fixture and changes the job through f.set(); the dialog must
// follow at once, as no check waits for it. For the second, the fixture only lends its settings
// and is not started: a test fills the fields, clicks Download and reads values(), which stays
// empty until the dialog accepts. The segment records made here count both ends, so start 0, end
// 99 and done 100 is a finished segment.
QVariantMap seg_record(qint64 start, qint64 end, qint64 done) {
    return {{QStringLiteral("start"), start}, {QStringLiteral("end"), end}, {QStringLiteral("done"), done}};
}

}  // namespace

// Qt Test runs a slot once per row when another slot has the same name plus "_data"; the other
// slots run once.
class DialogsTest : public QObject {
    Q_OBJECT
  private slots:
    // The column names and types have to match the QFETCH lines of details_texts(), and each row
    // lists its values in column order. Qt notices a mismatch only when the test runs.
    void details_texts_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("status_text");
        QTest::addColumn<bool>("active");
        QTest::newRow("failed shows its message") << "failed"
                                                  << "HTTP 403"
                                                  << "Failed \u2014 HTTP 403" << false;
        QTest::newRow("failed without message") << "failed"
                                                << ""
                                                << "Failed" << false;
        // Has a message just as the first row does, so it shows that the status decides whether
        // the message appears, not its mere presence.
        QTest::newRow("stopped keeps only the label") << "stopped"
                                                      << "cancelled"
                                                      << "Stopped" << false;
        QTest::newRow("paused shows no speed") << "paused"
                                               << ""
                                               << "Paused" << false;
        QTest::newRow("downloading shows speed") << "downloading"
                                                 << ""
                                                 << "Downloading" << true;
    }

    void details_texts() {
        QFETCH(QString, status);
        QFETCH(QString, error);
        QFETCH(QString, status_text);
        QFETCH(bool, active);
        UiFixture f;
        const qint64 id = f.seed(QStringLiteral("big.iso"), Status::PAUSED, QStringLiteral("compressed"));
        f.start();
        // Chosen to give round texts: 12 of 48 times 1048576 is 25%, 2097152 bytes a second is 2.0
        // MB/s, and 61 seconds is 1m 1s.
        QVariantMap fields{{QStringLiteral("downloaded_bytes"), 12 * 1048576},
                           {QStringLiteral("total_bytes"), 48 * 1048576},
                           {QStringLiteral("progress"), 25.0},
                           {QStringLiteral("speed_bps"), 2097152},
                           {QStringLiteral("eta_seconds"), 61}};
        // A row without a message leaves the field out altogether instead of setting it to an
        // empty text.
        if (!error.isEmpty()) fields.insert(QStringLiteral("error_message"), error);
        f.set(id, status, fields);

        DetailsDialog dlg(*f.manager, id);
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Download Details"));
        QVERIFY(dlg.minimumWidth() >= 540);
        QCOMPARE(dlg.name_label()->text(), QStringLiteral("big.iso"));
        QCOMPARE(dlg.link_label()->text(), QStringLiteral("https://files.example.com/big.iso"));
        QCOMPARE(dlg.status_label()->text(), status_text);
        QCOMPARE(dlg.transferred_label()->text(), QStringLiteral("12.0 MB of 48.0 MB (25.0%)"));
        // Speed and remaining time are set for each row, so the dash on inactive rows comes from
        // the status and not from missing numbers.
        QCOMPARE(dlg.speed_label()->text(), active ? QStringLiteral("2.0 MB/s") : DASH);
        QCOMPARE(dlg.eta_label()->text(), active ? QStringLiteral("1m 1s") : DASH);
        QCOMPARE(dlg.saved_to_label()->text(),
                 join_path(f.dir.filePath(QStringLiteral("dl")), QStringLiteral("big.iso")));
    }

    void details_of_a_fresh_job_and_markup_in_names() {
        UiFixture f;
        // A QLabel left at its default text format guesses from the content and would take this
        // name for rich text, showing "bold" without its tags.
        const qint64 id = f.seed(QStringLiteral("<b>bold</b>.txt"), Status::PAUSED);
        f.start();
        DetailsDialog dlg(*f.manager, id);
        // A job that has not run yet has no known sizes. Both show as dashes, while the percentage
        // still reads 0.0.
        QCOMPARE(dlg.transferred_label()->text(), QStringLiteral("\u2014 of \u2014 (0.0%)"));
        QCOMPARE(dlg.name_label()->textFormat(), Qt::PlainText);  // a name is never read as markup
        QVERIFY(dlg.graph()->segments().empty());
    }

    void details_long_unbroken_texts_stay_inside_the_dialog() {
        // Signed media links and some file names run for hundreds of characters without a blank.
        UiFixture f;
        // 194 characters without a blank. Ordinary word wrap finds no place to break such a text,
        // so a plain label would ask for its whole width and stretch the dialog.
        const QString name = QStringLiteral("recording_") + QString(180, QLatin1Char('x')) + QStringLiteral(".mp4");
        const QString url =
            QStringLiteral("https://media.example.com/videoplayback?sig=") + QString(600, QLatin1Char('A'));
        const qint64 id = f.seed(name, Status::FAILED, QStringLiteral("video"), url);
        f.start();
        f.set(id, Status::FAILED,
              {{QStringLiteral("error_message"), QStringLiteral("HTTP_403:") + QString(300, QLatin1Char('e'))}});
        DetailsDialog dlg(*f.manager, id);
        dlg.show();
        // Sizes mean something only once the dialog has been shown and laid out, so the checks
        // below wait for that.
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QVERIFY2(dlg.width() <= 900, qPrintable(QString::number(dlg.width())));
        // Wrapping may not leave a trace in text(): it must still equal the link, with no added
        // break characters.
        QCOMPARE(dlg.link_label()->text(), url);  // the whole link, wrapped anywhere
        QCOMPARE(dlg.name_label()->text(), name);
        // Every text is shown whole: wrapped into the height the label got, never cut off.
        for (QLabel* label : {dlg.name_label(), dlg.link_label(), dlg.status_label(), dlg.saved_to_label()}) {
            // Two conditions: the label needs no more width than it got, and the height its text
            // takes at that width is no more than the height it got. If either fails, part of the
            // text is cut off.
            const bool fits = label->minimumSizeHint().width() <= label->width() &&
                              label->heightForWidth(label->width()) <= label->height();
            QVERIFY2(fits && label->geometry().right() < dlg.width(), qPrintable(label->text().left(20)));
            // More than two line heights means the text really runs over several lines. Without
            // this, a label that fits because its text was shortened could pass as well.
            QVERIFY(label->height() > 2 * label->fontMetrics().height());  // wrapped over several lines
        }
    }

    void details_refresh_live_and_close_when_the_job_goes() {
        UiFixture f;
        const qint64 id = f.seed(QStringLiteral("a.bin"));
        // Its only use is to cause updates that are not about the dialog's job, both before and
        // after that job is removed.
        const qint64 other = f.seed(QStringLiteral("b.bin"));
        f.start();
        // Created on the heap so that the test can delete it halfway and go on sending updates.
        auto* dlg = new DetailsDialog(*f.manager, id);
        dlg->show();

        // The first segment is finished and the second half done: 150 of 200 bytes, which agrees
        // with the progress of 75.0 set with them.
        const QVariantList segments{seg_record(0, 99, 100), seg_record(100, 199, 50)};
        f.set(id, Status::DOWNLOADING, {{QStringLiteral("segments"), segments}, {QStringLiteral("progress"), 75.0}});
        QCOMPARE(dlg->status_label()->text(), QStringLiteral("Downloading"));
        QCOMPARE(dlg->graph()->segments().size(), 2);
        QCOMPARE(dlg->graph()->fallback_progress(), 75.0);

        // Another job's update leaves the dialog as it is.
        f.set(other, Status::FAILED, {{QStringLiteral("error_message"), QStringLiteral("x")}});
        QCOMPARE(dlg->name_label()->text(), QStringLiteral("a.bin"));

        // Attached before the job is removed, so a close at any point from here on is counted.
        QSignalSpy finished(dlg, &QDialog::finished);
        f.manager->remove(id);
        f.set(other, Status::PAUSED);  // no update of our job comes after removal: any refresh closes it
        // Whether the update above or this call closes the dialog, `finished` must come exactly
        // once: looking for the missing job again may not close it a second time.
        dlg->refresh();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(dlg->result(), int(QDialog::Accepted));

        // Once the dialog is gone, updates reach nothing of it.
        delete dlg;
        f.set(other, Status::STOPPED);
        QCOMPARE(f.manager->job(other)->status, Status::STOPPED);
    }

    void details_connection_ends_with_the_dialog() {
        UiFixture f;
        const qint64 id = f.seed(QStringLiteral("a.bin"));
        f.start();
        auto* dlg = new DetailsDialog(*f.manager, id);
        // A QPointer turns null when its object is destroyed. This shows that the label goes with
        // the dialog and is not left behind to be refreshed.
        QPointer<QLabel> status = dlg->status_label();
        delete dlg;
        QVERIFY(status.isNull());
        // Were the dialog still connected, this update would refresh freed widgets and crash.
        f.set(id, Status::FAILED, {{QStringLiteral("error_message"), QStringLiteral("gone")}});
        QCOMPARE(*f.manager->job(id)->error_message, QStringLiteral("gone"));
    }

    void add_dialog_values_data() {
        // `type` and `quality` are positions in the two combo boxes, counted from 0: type 2 is
        // youtube and 3 is hls, quality 1 is 1080p and 4 is audio. A new order of the entries
        // changes what these rows mean.
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("quality");
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("jtype");
        QTest::addColumn<QString>("want_quality");
        QTest::addColumn<QString>("want_dir");  // "" = the stored default folder
        QTest::addColumn<QVariant>("want_name");
        QTest::newRow("defaults") << " https://a.example.com/x.zip " << 0 << 0 << ""
                                  << ""
                                  << "auto"
                                  << "best"
                                  << "" << QVariant();
        // The entry shown as "audio (mp3)" goes into the request as plain "audio". The blanks
        // around the file name are cut off.
        QTest::newRow("audio becomes audio") << "https://youtu.be/abc" << 2 << 4 << "/tmp/music"
                                             << "  song.mp3 "
                                             << "youtube"
                                             << "audio"
                                             << "/tmp/music" << QVariant("song.mp3");
        // A name made only of blanks counts as no name, and the folder loses the blanks around it.
        QTest::newRow("1080p stays") << "https://a.example.com/v" << 3 << 1 << "  /tmp/v  "
                                     << "   "
                                     << "hls"
                                     << "1080p"
                                     << "/tmp/v" << QVariant();
        // The dialog does not look at the form of a link. Only an empty one keeps it open, as the
        // blank-link test shows.
        QTest::newRow("any text passes as link") << "not a link" << 1 << 3 << ""
                                                 << ""
                                                 << "http"
                                                 << "480p"
                                                 << "" << QVariant();
    }

    void add_dialog_values() {
        QFETCH(QString, url);
        QFETCH(int, type);
        QFETCH(int, quality);
        QFETCH(QString, dir);
        QFETCH(QString, name);
        QFETCH(QString, jtype);
        QFETCH(QString, want_quality);
        QFETCH(QString, want_dir);
        QFETCH(QVariant, want_name);
        UiFixture f;
        AddDialog dlg(*f.settings);
        const QString stored = f.settings->get<Key::download_dir>();
        // The field shows the folder with the platform's own separators, so on Windows its text
        // can differ from the stored setting.
        QCOMPARE(dlg.dir_edit()->text(), QDir::toNativeSeparators(stored));  // as the platform writes paths
        dlg.url_edit()->setText(url);
        dlg.type_combo()->setCurrentIndex(type);
        dlg.quality_combo()->setCurrentIndex(quality);
        dlg.dir_edit()->setText(dir);
        dlg.name_edit()->setText(name);
        dlg.download_button()->click();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QVERIFY(dlg.values().has_value());
        const AddRequest& v = *dlg.values();
        QCOMPARE(v.url, url.trimmed());
        // "auto" is no type of its own in the request: it is the absence of one.
        QCOMPARE(v.type ? to_text(*v.type) : QStringLiteral("auto"), jtype);
        // an emptied field gives the stored folder as it is stored
        QCOMPARE(v.out_dir.value_or(""), want_dir.isEmpty() ? stored : want_dir);
        QCOMPARE(!v.filename.has_value(), want_name.isNull());
        if (!want_name.isNull()) QCOMPARE(v.filename.value_or(""), want_name.toString());
        // Compares the options as a whole, so the dialog may set nothing besides the quality, such
        // as a checksum.
        QCOMPARE(v.options, (JobOptions{.quality = want_quality}));
        QVERIFY(!v.scheduled_at.has_value());
    }

    // A typed checksum is stored in one form; one that is none keeps the dialog from adding.
    void add_dialog_checksum() {
        UiFixture f;
        AddDialog dlg(*f.settings, nullptr, QStringLiteral("https://a.example.com/x.zip"));
        // isVisible() is false for each child of a hidden window. Unless the dialog is shown
        // first, the error label would read as hidden with a good and a bad checksum alike.
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QVERIFY(!dlg.checksum_field()->error_label()->isVisible());
        // An MD5 sum has 32 hex digits, so five are too few even with the right prefix.
        dlg.checksum_field()->edit()->setText(QStringLiteral("md5:12345"));
        QVERIFY(dlg.checksum_field()->error_label()->isVisible());
        QVERIFY(!dlg.download_button()->isEnabled());
        dlg.accept();  // Enter, or a caller that ignores the button
        QVERIFY(dlg.isVisible());
        QVERIFY(!dlg.values().has_value());
        // The refused accept() moves the focus to the bad field. Focus can change a moment later,
        // so this polls instead of checking once.
        QTRY_VERIFY(dlg.checksum_field()->edit()->hasFocus());
        // 32 hex digits in capitals with no algorithm name. The request gets them in lower case
        // with "md5:" in front.
        dlg.checksum_field()->edit()->setText(QStringLiteral("D41D8CD98F00B204E9800998ECF8427E"));
        QVERIFY(!dlg.checksum_field()->error_label()->isVisible());
        QVERIFY(dlg.download_button()->isEnabled());
        dlg.download_button()->click();
        QVERIFY(dlg.values().has_value());
        QCOMPARE(dlg.values()->options.checksum.value_or(QString()), QStringLiteral("md5:d41d8cd98f00b204e9800998ecf8427e"));
    }

    void add_dialog_blank_link_stays_open() {
        UiFixture f;
        // Blanks count as an empty link, so this start text is refused just as no text would be.
        AddDialog dlg(*f.settings, nullptr, QStringLiteral("   "));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // Moves the focus away first, so that finding it in the link field later shows that the
        // refusal put it there.
        dlg.name_edit()->setFocus();
        dlg.download_button()->click();
        QVERIFY(dlg.isVisible());
        QVERIFY(!dlg.values().has_value());
        QTRY_VERIFY(dlg.url_edit()->hasFocus());
        dlg.reject();
        QVERIFY(!dlg.values().has_value());
    }

    void add_dialog_schedule() {
        UiFixture f;
        QDateTime opened = QDateTime::currentDateTimeUtc();
        // Drops the milliseconds, because the result has whole seconds only. Opened at
        // 10:00:00.900 and planned for 11:00:00, the difference would otherwise come out as 3599
        // seconds and miss the lower limit.
        opened.setTime(QTime(opened.time().hour(), opened.time().minute(), opened.time().second()));
        AddDialog dlg(*f.settings, nullptr, QStringLiteral("https://a.example.com/x.zip"));
        QVERIFY(!dlg.when_edit()->isEnabled());
        QCOMPARE(dlg.when_edit()->displayFormat(), QStringLiteral("yyyy-MM-dd  HH:mm"));
        QVERIFY(dlg.when_edit()->calendarPopup());
        dlg.schedule_check()->setChecked(true);
        QVERIFY(dlg.when_edit()->isEnabled());
        dlg.download_button()->click();
        const QString at = dlg.values()->scheduled_at.value_or("");
        QVERIFY2(
            QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")).match(at).hasMatch(),
            qPrintable(at));
        QDateTime when = QDateTime::fromString(at, Qt::ISODate);
        // Only labels the parsed time as UTC and does not shift it, in line with the Z at its end.
        when.setTimeSpec(Qt::UTC);
        // One hour after opening, to the second, although the editor shows no seconds.
        const qint64 delta = opened.secsTo(when);
        // The clock was read before the dialog was made, so up to two seconds are allowed for
        // building it.
        QVERIFY2(delta >= 3600 && delta <= 3602, qPrintable(QString::number(delta)));

        // A chosen time in the past is passed on unchanged (as UTC).
        AddDialog past(*f.settings, nullptr, QStringLiteral("https://a.example.com/x.zip"));
        past.schedule_check()->setChecked(true);
        // Without a time zone given, this is local time. The expected text is worked out with
        // toUTC(), so the test holds in any zone: two hours ahead of UTC, 07:08 becomes 05:08:00Z.
        const QDateTime local(QDate(2020, 5, 6), QTime(7, 8));
        past.when_edit()->setDateTime(local);
        past.download_button()->click();
        QCOMPARE(past.values()->scheduled_at.value_or(""),
                 local.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z'));

        // Unticking again gives no start time.
        AddDialog off(*f.settings, nullptr, QStringLiteral("https://a.example.com/x.zip"));
        // Ticked and then unticked, which is not the same as never touched: the editor was enabled
        // in between and holds a time, yet none may reach the request.
        off.schedule_check()->setChecked(true);
        off.schedule_check()->setChecked(false);
        QVERIFY(!off.when_edit()->isEnabled());
        off.download_button()->click();
        QVERIFY(!off.values()->scheduled_at.has_value());
    }

    void add_dialog_look() {
        UiFixture f;
        AddDialog dlg(*f.settings);
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Add Download"));
        QCOMPARE(dlg.download_button()->text(), QStringLiteral("Download"));
        QCOMPARE(dlg.download_button()->objectName(), QStringLiteral("Primary"));
        QCOMPARE(dlg.url_edit()->placeholderText(), QStringLiteral("Paste a URL (https://\u2026 or a video page)"));
        QCOMPARE(dlg.name_edit()->placeholderText(), QStringLiteral("Optional \u2014 custom file name.ext"));
        QStringList types, qualities;
        for (int i = 0; i < dlg.type_combo()->count(); ++i) types << dlg.type_combo()->itemText(i);
        for (int i = 0; i < dlg.quality_combo()->count(); ++i) qualities << dlg.quality_combo()->itemText(i);
        // The order counts as well as the texts, since add_dialog_values() picks entries by
        // position.
        QCOMPARE(types, (QStringList{"auto", "http", "youtube", "hls"}));
        QCOMPARE(qualities, (QStringList{"best", "1080p", "720p", "480p", "audio (mp3)"}));

        // The Download button is drawn as the primary one, Cancel as a plain one.
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const QImage img = dlg.grab().toImage();
        auto face = [&](QWidget* b) {
            // Takes a point 5 pixels in from the left edge at half height, on the button's face
            // and clear of its centred text. The grabbed image is in device pixels, so the point
            // is scaled: at a ratio of 2, (5, 15) becomes (10, 30).
            const QPoint p = b->mapTo(&dlg, QPoint(5, b->height() / 2)) * img.devicePixelRatio();
            return img.pixelColor(p);
        };
        QPushButton* cancel = nullptr;
        // Found by its text among the dialog's buttons. The check after the loop stops the test
        // before a null button is used.
        for (QPushButton* b : dlg.findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Cancel")) cancel = b;
        QVERIFY(cancel);
        QVERIFY2(uitest::same_colour(face(dlg.download_button()), QColor(ACCENT)),
                 qPrintable(face(dlg.download_button()).name()));
        QVERIFY2(uitest::same_colour(face(cancel), QColor(SURFACE_2)), qPrintable(face(cancel).name()));
    }
};

TOLV_UI_TEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
