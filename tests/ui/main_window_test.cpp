// MainWindow on a real manager: action enabling per selection, the context menu, the
// two-question removal, the status-bar text, the sidebar, tray messages, minimise and close to
// the tray, the real quit, double-click and the Add URL path.

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

#include "core/app_info.h"
#include "core/categories.h"
#include "ui/add_dialog.h"
#include "ui/details_dialog.h"
#include "ui/download_table_model.h"
#include "ui/main_window.h"

#include "ui_fixture.h"
#include "ui_test_main.h"

using namespace tolv;
using tolv::uitest::UiFixture;

namespace {

const QString SEP = QStringLiteral("    \u2022    ");

// Replaces the current selection with the rows of the given ids. Rows are looked up by id because
// a job's position depends on the model's order and filter.
void select_ids(MainWindow& w, const QList<qint64>& ids) {
    auto* sel = w.table()->selectionModel();
    sel->clearSelection();
    for (qint64 id : ids) {
        const int row = w.model()->row_of(id);
        // A failed check here leaves only this helper, not the calling test. The test is still
        // marked failed, but its remaining lines run with an incomplete selection.
        QVERIFY(row >= 0);
        // The Rows flag widens the single cell in column 0 to the whole row, and Select adds to
        // what earlier turns of the loop picked.
        sel->select(w.model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

// What the window offers for the current selection. The field rest is true when folder, details
// and remove are all enabled, so a false value says that at least one is off, not that all three
// are.
struct Enabled {
    bool resume, pause, stop, open, rest;
};

// Reads the live state of the actions, so a result is a snapshot: take a new one after each change
// of selection or job status.
Enabled enabled(const MainWindow& w) {
    return {w.act_resume()->isEnabled(), w.act_pause()->isEnabled(), w.act_stop()->isEnabled(),
            w.act_open()->isEnabled(),
            w.act_folder()->isEnabled() && w.act_details()->isEnabled() && w.act_remove()->isEnabled()};
}

}  // namespace

// Qt Test runs each private slot as a test and calls a slot once per row of the matching _data
// slot. Every test builds its own UiFixture, starts it and then creates the window. The fixture is
// declared first, so it is destroyed after the window, which is handed references to the fixture's
// manager and settings.
class MainWindowTest : public QObject {
    Q_OBJECT
  private slots:
    // One fitting job is enough to enable an action: "paused + completed" offers Resume and Stop
    // for the first job and Open for the second. In "stopped + scheduled" neither job can be
    // paused, stopped or opened, so those three stay off.
    void action_enabling_data() {
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<bool>("resume");
        QTest::addColumn<bool>("pause");
        QTest::addColumn<bool>("stop");
        QTest::addColumn<bool>("open");
        QTest::newRow("paused + completed") << QStringList{"paused", "completed"} << true << false << true << true;
        QTest::newRow("queued") << QStringList{"queued"} << true << true << true << false;
        QTest::newRow("downloading") << QStringList{"downloading"} << false << true << true << false;
        QTest::newRow("merging") << QStringList{"merging"} << false << true << true << false;
        QTest::newRow("completed") << QStringList{"completed"} << false << false << false << true;
        QTest::newRow("failed") << QStringList{"failed"} << true << false << false << false;
        QTest::newRow("stopped + scheduled") << QStringList{"stopped", "scheduled"} << true << false << false << false;
    }

    // Checks the offer twice, on the window's actions and on the context menu, against the same
    // table row, so the two cannot drift apart unnoticed.
    void action_enabling() {
        QFETCH(QStringList, statuses);
        QFETCH(bool, resume);
        QFETCH(bool, pause);
        QFETCH(bool, stop);
        QFETCH(bool, open);
        UiFixture f;
        QList<qint64> ids;
        for (int i = 0; i < statuses.size(); ++i) ids << f.seed(QStringLiteral("f%1.zip").arg(i));
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        // Statuses are set once the window exists and before anything is selected, so the next
        // check also shows that job updates alone enable nothing.
        for (int i = 0; i < statuses.size(); ++i) f.set(ids[i], statuses[i]);

        const Enabled none = enabled(w);
        // The last three actions are tested one by one because a false rest would already be
        // satisfied by a single disabled action.
        QVERIFY(!none.resume && !none.pause && !none.stop && !none.open && !w.act_folder()->isEnabled() &&
                !w.act_details()->isEnabled() && !w.act_remove()->isEnabled());
        QVERIFY(!w._build_context_menu());  // nothing selected: no menu

        select_ids(w, ids);
        const Enabled e = enabled(w);
        QCOMPARE(e.resume, resume);
        QCOMPARE(e.pause, pause);
        QCOMPARE(e.stop, stop);
        QCOMPARE(e.open, open);
        QVERIFY(e.rest);
        // These three act on the whole list or on nothing yet in it, so they do not depend on
        // which statuses are selected.
        for (QAction* always : {w.act_add(), w.act_resume_all(), w.act_pause_all()}) QVERIFY(always->isEnabled());

        // The context menu offers the same, in its order.
        std::unique_ptr<QMenu> menu(w._build_context_menu());
        // The menu is built afresh for each call and held in a unique_ptr here, so it goes away at
        // the end of the test.
        QVERIFY(menu);
        QStringList texts;
        QList<bool> on;
        for (QAction* a : menu->actions()) {
            texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
            on << a->isEnabled();
        }
        QCOMPARE(texts, (QStringList{"Resume", "Pause", "Stop", "-", "Open file", "Open file location", "Details\u2026",
                                     "-", "Remove"}));
        // Indexes count the separators too. With separators at 3 and 7, Open file is 4, its
        // location 5, Details 6 and Remove 8.
        QCOMPARE(on[0], resume);
        QCOMPARE(on[1], pause);
        QCOMPARE(on[2], stop);
        QCOMPARE(on[4], open);
        QVERIFY(on[5] && on[6] && on[8]);
    }

    // Pins the wording and order of both menus and the toolbar, then triggers two menu entries to
    // prove they are wired to their dialogs.
    void menus_toolbar_and_about() {
        UiFixture f;
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        // Flattens an action list into comparable text. Separators are caught first, then embedded
        // widgets, which are told apart by whether they hold a line edit; what is left is an
        // ordinary action and gives its label.
        auto texts = [](const QList<QAction*>& actions) {
            QStringList out;
            for (QAction* a : actions) {
                if (a->isSeparator())
                    out << QStringLiteral("-");
                else if (auto* wa = qobject_cast<QWidgetAction*>(a))
                    out << (qobject_cast<QLineEdit*>(wa->defaultWidget()) ? QStringLiteral("[search]")
                                                                          : QStringLiteral("[spacer]"));
                else
                    out << a->text();
            }
            return out;
        };
        const QList<QAction*> menus = w.menuBar()->actions();
        QCOMPARE(menus.size(), 2);
        QCOMPARE(menus[0]->text(), QStringLiteral("&File"));
        QCOMPARE(menus[1]->text(), QStringLiteral("&Help"));
        QCOMPARE(texts(menus[0]->menu()->actions()), (QStringList{"Add URL\u2026", "Options\u2026", "-", "Quit"}));
        QCOMPARE(texts(menus[1]->menu()->actions()),
                 (QStringList{"Install browser extension\u2026", "Check for updates\u2026", "Update yt-dlp\u2026",
                              "Open log folder", "-", "About"}));

        // The search covers the window's whole object tree, so a second toolbar added at any depth
        // fails the count.
        const QList<QToolBar*> bars = w.findChildren<QToolBar*>();
        QCOMPARE(bars.size(), 1);
        QToolBar* bar = bars[0];
        QVERIFY(!bar->isMovable());
        QCOMPARE(bar->toolButtonStyle(), Qt::ToolButtonTextOnly);
        QCOMPARE(texts(bar->actions()),
                 (QStringList{"\u2795  Add URL", "-", "\u25B6  Resume", "\u23F8  Pause", "\u23F9  Stop", "\u25B6  Open",
                              "\U0001F4C2  Folder", "\u2139  Details", "\U0001F5D1  Remove", "-", "\u23EC  Resume All",
                              "\u23EF  Pause All", "[spacer]", "[search]", "\u2699  Options"}));
        // QAction::toolTip() falls back to the action's text when no tip is set, which is why
        // Resume All and Pause All appear here with their icon and label while the others have a
        // phrase of their own.
        QStringList tips;
        for (QAction* a : bar->actions())
            if (!a->isSeparator() && !qobject_cast<QWidgetAction*>(a)) tips << a->toolTip();
        QCOMPARE(tips, (QStringList{"Add a new download", "Resume selected", "Pause selected", "Stop selected",
                                    "Open the downloaded file", "Open file location", "Show details",
                                    "Remove from list", "\u23EC  Resume All", "\u23EF  Pause All", "Settings"}));
        // The one embedded widget that is not the search box is the spacer. It must expand, or the
        // search box and Options would not be pushed to the right end of the bar.
        for (QAction* a : bar->actions())
            if (auto* wa = qobject_cast<QWidgetAction*>(a); wa && !qobject_cast<QLineEdit*>(wa->defaultWidget()))
                QCOMPARE(wa->defaultWidget()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        // No keyboard shortcuts anywhere in the window.
        for (QAction* a : w.findChildren<QAction*>()) QVERIFY2(a->shortcut().isEmpty(), qPrintable(a->text()));

        // The menu's Add URL opens the Download box.
        bool add_opened = false;
        // The handler has to be in place before the trigger, because the dialog is modal and is
        // over by the time trigger() returns. It also has to close the dialog, or the test would
        // hang there.
        uitest::on_modal_titled(QStringLiteral("Download File Info"), [&](QWidget* dlg) {
            add_opened = true;
            qobject_cast<QDialog*>(dlg)->reject();
        });
        menus[0]->menu()->actions().at(0)->trigger();
        QVERIFY(add_opened);

        QString about;
        uitest::on_modal_titled(QStringLiteral("About Tolvane"), [&](QWidget* box) {
            auto* mb = qobject_cast<QMessageBox*>(box);
            QVERIFY(mb);
            about = mb->text();
            mb->accept();
        });
        // Position 5 is About, since the separator after "Open log folder" takes position 4.
        menus[1]->menu()->actions().at(5)->trigger();
        const QString head = QStringLiteral("<b>Tolvane</b> v") + QString::fromLatin1(VERSION) +
                             QStringLiteral("<br><br>An Qorm-style download manager powered by yt-dlp.<br>");
        QVERIFY2(about.startsWith(head), qPrintable(about));
        // The fixed wording of the head does not mention Qt, so this asks for further text after
        // the head that does.
        QVERIFY2(about.size() > head.size() && about.contains(QStringLiteral("Qt")), qPrintable(about));
    }

    // Follows one selected job through a status change, an added row, a filter reset and its own
    // removal. After each step the actions must match what is still selected, without any new
    // click.
    void enabling_follows_updates_and_resets() {
        UiFixture f;
        const qint64 id = f.seed(QStringLiteral("a.zip"));
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        select_ids(w, {id});
        QVERIFY(w.act_resume()->isEnabled());
        f.set(id, Status::DOWNLOADING);  // the selected job changes: the offer follows
        QVERIFY(!w.act_resume()->isEnabled());
        QVERIFY(w.act_pause()->isEnabled());
        // A new job is a new row: the selection and what it offers stay.
        f.manager->add({.url = QStringLiteral("https://files.example.com/b.zip"),
                        .scheduled_at = QStringLiteral("2999-01-01T00:00:00Z")});
        QCOMPARE(w._selected_ids(), QList<qint64>{id});
        QVERIFY(w.act_pause()->isEnabled());
        // A new category filter resets the table and drops the selection: nothing stays offered.
        w.model()->set_category(QStringLiteral("video"));
        QVERIFY(w._selected_ids().isEmpty());
        QVERIFY(!w.act_pause()->isEnabled());
        // Removing the selected job takes its offer with it.
        w.model()->set_category(QStringLiteral("all"));
        // The job must be selected again because the reset dropped the selection, and select_ids
        // needs it to have a row, hence the return to the "all" filter first.
        select_ids(w, {id});
        QVERIFY(w.act_remove()->isEnabled());
        f.manager->remove(id);
        QVERIFY(w._selected_ids().isEmpty());
        QVERIFY(!w.act_remove()->isEnabled());
    }

    // In the first row second_yes has no effect, as the second question must not come up after a
    // No. The column file_kept tells whether the finished file is still on disk afterwards.
    void removal_questions_data() {
        QTest::addColumn<bool>("first_yes");
        QTest::addColumn<bool>("second_yes");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<bool>("file_kept");
        QTest::newRow("no at the first question") << false << false << false << true;
        QTest::newRow("yes, then keep the files") << true << false << true << true;
        QTest::newRow("yes, then delete the files") << true << true << true << false;
    }

    // Answers the two questions as the data row says and then checks the manager, the table and
    // the disk separately, since a job can leave the list while its file stays.
    void removal_questions() {
        QFETCH(bool, first_yes);
        QFETCH(bool, second_yes);
        QFETCH(bool, removed);
        QFETCH(bool, file_kept);
        UiFixture f;
        const qint64 a = f.seed(QStringLiteral("a.zip"), Status::COMPLETED);
        const qint64 b = f.seed(QStringLiteral("b.zip"));
        const qint64 c = f.seed(QStringLiteral("c.zip"));
        const QString done_file = f.dir.filePath(QStringLiteral("dl/a.zip"));
        {
            // The inner block closes the file before the window works on it, so no open handle can
            // get in the way of a deletion.
            QFile file(done_file);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("finished");
        }
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        select_ids(w, {a, b, c});

        QString first_text;
        bool second_asked = false;
        // The second handler is armed from inside the first, before the button is clicked, because
        // that click is what lets the second question appear. It is armed only for a Yes;
        // second_asked then shows whether the question really came.
        uitest::on_modal_titled(QStringLiteral("Remove downloads"), [&](QWidget* box) {
            auto* mb = qobject_cast<QMessageBox*>(box);
            first_text = mb->text();
            if (first_yes)
                uitest::answer_box(QStringLiteral("Delete files?"), second_yes ? QMessageBox::Yes : QMessageBox::No,
                                   [&] { second_asked = true; });
            mb->button(first_yes ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        w.remove_selected();

        QCOMPARE(first_text, QStringLiteral("Remove 3 item(s) from the list?\n\nYou can also delete the files."));
        // The second question must follow a Yes and must not follow a No, so the flag has to equal
        // the first answer.
        QCOMPARE(second_asked, first_yes);
        QCOMPARE(f.manager->jobs().size(), removed ? 0 : 3);
        QCOMPARE(w.model()->rowCount(), removed ? 0 : 3);
        QCOMPARE(QFile::exists(done_file), file_kept);
    }

    // Pressing Enter on the question about deleting files must keep them, so No has to be the
    // default button.
    void second_question_defaults_to_no() {
        UiFixture f;
        const qint64 a = f.seed(QStringLiteral("a.zip"), Status::COMPLETED);
        const QString done_file = f.dir.filePath(QStringLiteral("dl/a.zip"));
        QFile file(done_file);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        select_ids(w, {a});
        bool default_no = false;
        // The callback runs before the Yes is given, which leaves time to arm the handler for the
        // box that the Yes brings up.
        uitest::answer_box(QStringLiteral("Remove downloads"), QMessageBox::Yes, [&] {
            uitest::on_modal_titled(QStringLiteral("Delete files?"), [&](QWidget* box) {
                auto* mb = qobject_cast<QMessageBox*>(box);
                QCOMPARE(mb->text(), QStringLiteral("Also delete the downloaded/partial files from disk?"));
                // defaultButton() gives a QPushButton and button() a QAbstractButton; the cast
                // brings both to the base type, so the comparison is one of plain object identity.
                default_no = static_cast<QAbstractButton*>(mb->defaultButton()) == mb->button(QMessageBox::No);
                mb->button(QMessageBox::No)->click();
            });
        });
        w.remove_selected();
        // The flag starts as false, so this fails as well when the second question never appears.
        QVERIFY(default_no);
        QVERIFY(QFile::exists(done_file));
    }

    // The text has two fixed parts, the number of jobs and the number active, and a third for
    // total speed that appears only when there is some.
    void status_bar_text() {
        UiFixture f;
        const qint64 a = f.seed(QStringLiteral("clip.mp4"), Status::PAUSED, QStringLiteral("video"));
        const qint64 b = f.seed(QStringLiteral("b.zip"), Status::COMPLETED, QStringLiteral("compressed"));
        f.seed(QStringLiteral("c.zip"), Status::FAILED, QStringLiteral("compressed"));
        f.seed(QStringLiteral("d.pdf"), Status::STOPPED, QStringLiteral("documents"));
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        // Paused, completed, failed and stopped all count as items and none of them as active.
        QCOMPARE(w.stats_label()->text(), QStringLiteral("4 item(s)") + SEP + QStringLiteral("0 active"));

        // The sidebar filter does not change the counts.
        w.sidebar()->setCurrentRow(1);
        QCOMPARE(w.model()->category(), QStringLiteral("video"));
        // Of the four jobs only clip.mp4 is in the video category, so the filter really is in
        // force when the unchanged counts are read.
        QCOMPARE(w.model()->rowCount(), 1);
        QCOMPARE(w.stats_label()->text(), QStringLiteral("4 item(s)") + SEP + QStringLiteral("0 active"));

        f.set(a, Status::DOWNLOADING, {{QStringLiteral("speed_bps"), 1048576}});
        f.set(b, Status::MERGING, {{QStringLiteral("speed_bps"), 1048576}});
        // Merging counts as active beside downloading. The speeds are summed: 1048576 + 1048576 =
        // 2097152 bytes per second, which is 2.0 MB/s in steps of 1024. The second job is in
        // another category and hidden by the video filter, yet it still counts.
        QCOMPARE(w.stats_label()->text(), QStringLiteral("4 item(s)") + SEP + QStringLiteral("2 active") + SEP +
                                              QStringLiteral("\u21E3 2.0 MB/s"));
        // Active without speed: no speed part.
        f.set(a, Status::DOWNLOADING, {{QStringLiteral("speed_bps"), 0}});
        f.set(b, Status::MERGING, {{QStringLiteral("speed_bps"), 0}});
        // With both speeds at zero the third part goes entirely, its separator included, rather
        // than showing 0.
        QCOMPARE(w.stats_label()->text(), QStringLiteral("4 item(s)") + SEP + QStringLiteral("2 active"));

        // The count follows an addition and a removal at once, before any progress or tick.
        const qint64 later =
            f.manager->add({.url = QStringLiteral("https://files.example.com/later.zip"), .type = JobType::HTTP, .scheduled_at = QStringLiteral("2099-01-01T00:00:00Z")});
        QVERIFY(later > 0);
        // Only the leading count matters here, so the rest of the text is left open.
        QVERIFY(w.stats_label()->text().startsWith(QStringLiteral("5 item(s)")));
        f.manager->remove(later, false);
        QVERIFY(w.stats_label()->text().startsWith(QStringLiteral("4 item(s)")));
    }

    // Sidebar and search both narrow the same model, so the test sets them one after the other and
    // looks at the rows left.
    void sidebar_and_search() {
        UiFixture f;
        f.seed(QStringLiteral("song.mp3"), Status::PAUSED, QStringLiteral("audio"));
        const qint64 doc = f.seed(QStringLiteral("Report.pdf"), Status::PAUSED, QStringLiteral("documents"));
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        QListWidget* side = w.sidebar();
        QCOMPARE(side->objectName(), QStringLiteral("Sidebar"));
        QCOMPARE(side->count(), ORDER().size());
        QCOMPARE(side->currentRow(), 0);
        QCOMPARE(side->item(0)->text(), QStringLiteral("\U0001F5C2\uFE0F   All Downloads"));
        QCOMPARE(side->item(2)->text(), QStringLiteral("\U0001F3B5   Music"));
        // Each entry carries its category key in Qt::UserRole, apart from the label with its icon.
        // The keys must stand in the order of ORDER(), as the tests pick categories by row number.
        for (int i = 0; i < side->count(); ++i) QCOMPARE(side->item(i)->data(Qt::UserRole).toString(), ORDER().at(i));

        side->setCurrentRow(3);  // Documents
        QCOMPARE(w.model()->category(), QStringLiteral("documents"));
        QCOMPARE(w.model()->rowCount(), 1);
        side->setCurrentRow(0);
        // The filter is back on the first entry, so the drop from two rows to one comes from the
        // search alone. The padded capitals must find "Report.pdf", which needs the text trimmed
        // and compared without regard to case.
        w.search_box()->setText(QStringLiteral("  REPORT "));
        QCOMPARE(w.model()->rowCount(), 1);
        QCOMPARE(w.model()->job_at(0)->id, doc);
        QCOMPARE(w.search_box()->placeholderText(), QStringLiteral("Search\u2026"));
        QVERIFY(w.search_box()->maximumWidth() <= 220);
    }

    // Checks sizes on a window that is shown and exposed, because layouts give headers and the
    // sidebar their real geometry only then.
    void table_setup() {
        UiFixture f;
        f.seed(QStringLiteral("a.zip"));
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        w.resize(1200, 700);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QHeaderView* h = w.table()->horizontalHeader();
        QCOMPARE(h->sectionResizeMode(DownloadTableModel::COL_NAME), QHeaderView::Stretch);
        QCOMPARE(h->sectionResizeMode(DownloadTableModel::COL_PROGRESS), QHeaderView::Fixed);
        QCOMPARE(h->sectionSize(DownloadTableModel::COL_PROGRESS), 150);
        QCOMPARE(w.table()->verticalHeader()->defaultSectionSize(), 38);
        QVERIFY(w.table()->verticalHeader()->isHidden());
        QCOMPARE(w.sidebar()->width(), 212);
        // The minimum, where the screen holds it with a frame (this one is 800 px wide).
        const QSize room = w.screen()->availableGeometry().size() - MainWindow::FRAME_ALLOWANCE;
        // boundedTo() takes the smaller width and the smaller height independently, so a narrow
        // but tall screen cuts the width and leaves the height at MIN_SIZE.
        QCOMPARE(w.minimumSize(), MainWindow::MIN_SIZE.boundedTo(room));
        QCOMPARE(w.windowTitle(), QStringLiteral("Tolvane"));
        QVERIFY(!w.windowIcon().isNull());
        w.close();
    }

    void columns_fit_their_widest_cells_and_stay_put() {
        // Sized once from the texts the columns can show, never from the rows: every cell of
        // the widest kind fits, and a progress report moves no column.
        UiFixture f;
        // The rows are chosen for the longest texts their columns may hold, and the later and done
        // rows bring in the wording of two more statuses.
        const qint64 big = f.seed(QStringLiteral("big.iso"));
        const qint64 slow = f.seed(QStringLiteral("slow.iso"));
        f.seed(QStringLiteral("later.iso"), Status::SCHEDULED);
        f.seed(QStringLiteral("done.iso"), Status::COMPLETED);
        f.start();
        // One byte under 1024^4 is still below the next unit and comes to 1024.0 GB at one
        // decimal. The speed is 1073740800 bytes per second, about 1023.999 MB/s, and still fits
        // an int. The LL suffix is needed because 1024^4 does not.
        f.set(big, Status::MERGING, {{"total_bytes", 1024LL * 1024 * 1024 * 1024 - 1}, {"speed_bps", 1024 * 1024 * 1023 + 1024 * 1023}});
        // The size is 1023 + 1000/1024, about 1023.98 MB. The remaining time is 356400 + 3480 + 58
        // = 359938 seconds, that is 99 h 58 min 58 s, with two full digits in each place.
        f.set(slow, Status::DOWNLOADING, {{"total_bytes", 1024LL * 1024 * 1023 + 1024 * 1000}, {"eta_seconds", 99 * 3600 + 58 * 60 + 58}});
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        w.resize(1200, 700);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QHeaderView* h = w.table()->horizontalHeader();
        QList<int> widths;
        // The loop starts after the name column, which stretches to take the space left over and
        // so has no width of its own to defend.
        for (int c = DownloadTableModel::COL_SIZE; c < DownloadTableModel::COL_COUNT; ++c) {
            widths << h->sectionSize(c);
            // The progress column has a fixed width and is not measured against its contents. Its
            // width is recorded before this line all the same, so the later comparison covers it.
            if (c == DownloadTableModel::COL_PROGRESS) continue;
            // What each cell shown needs, as the view measures it.
            int needed = h->sectionSizeHint(c);
            // The need is the larger of the header's own hint and the widest cell, so a column
            // with a long title and short values is held to its title.
            for (int r = 0; r < w.model()->rowCount(); ++r)
                needed = std::max(needed, w.table()->sizeHintForIndex(w.model()->index(r, c)).width());
            QVERIFY2(h->sectionSize(c) >= needed, qPrintable(QStringLiteral("column %1: %2 < %3")
                                                                 .arg(c)
                                                                 .arg(h->sectionSize(c))
                                                                 .arg(needed)));
        }
        QCOMPARE(h->sectionResizeMode(DownloadTableModel::COL_NAME), QHeaderView::Stretch);

        // Reports progress straight to the manager, with values much shorter than those the row
        // showed before; a column sized from its rows would shrink now.
        f.manager->_on_progress(slow, {.progress = 1.0, .speed_bps = 1024 * 1023, .eta_seconds = 5});
        // Gives a delayed relayout time to happen, so that a column that did move is caught by the
        // measurement below.
        QTest::qWait(50);
        QList<int> after;
        for (int c = DownloadTableModel::COL_SIZE; c < DownloadTableModel::COL_COUNT; ++c) after << h->sectionSize(c);
        QCOMPARE(after, widths);
        w.close();
    }

    // Reads the size before show(), since that is the size the window chose for itself, and then
    // checks that this size leaves no toolbar item in the overflow.
    void window_as_it_opens_shows_every_toolbar_item() {
        UiFixture f;
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        const QSize room = w.screen()->availableGeometry().size() - MainWindow::FRAME_ALLOWANCE;
        const QSize opens = w.size();
        QCOMPARE(opens, w.opening_size());
        QToolBar* bar = w.toolbar();
        // The toolbar's size hint is the width it needs for its full contents. Where the screen
        // has less, the rest of the test cannot hold, so it ends after checking that the window
        // uses the full width available.
        if (room.width() < bar->sizeHint().width()) {
            // A screen narrower than the toolbar: the window takes what there is, no more.
            QCOMPARE(opens.width(), room.width());
            return;
        }
        QVERIFY(opens.width() >= 1080 && opens.height() >= 640);  // never below the minimum here
        QVERIFY(opens.width() <= room.width() && opens.height() <= room.height());
        // The toolbar needs ~1280 px on this machine's fonts, so a 1280-pixel screen shows it whole.
        QVERIFY2(bar->sizeHint().width() <= 1280, qPrintable(QString::number(bar->sizeHint().width())));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // A toolbar that runs short of room hides items from its right end, so the late items are
        // the ones worth looking at.
        for (QAction* a : {w.act_pause_all(), w.act_options()})
            QVERIFY2(bar->widgetForAction(a)->isVisible(), qPrintable(a->text()));
        QVERIFY(w.search_box()->isVisible());
        // This is the object name Qt gives the toolbar's own overflow button. It may be absent or
        // merely hidden; both mean that nothing overflowed.
        auto* more = bar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
        QVERIFY(!more || !more->isVisible());
        w.close();
    }

    // Works in logical pixels, so one set of checks serves every scale factor the test is run at.
    void window_and_its_frame_fit_the_screen() {
        // Run on a 1920x1080 screen at several scale factors (tests/ui/CMakeLists.txt): at 150 %
        // the free area is 1280x720 logical pixels, at 200 % 960x540, less than the minimum.
        UiFixture f;
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        const QRect room = w.screen()->availableGeometry();
        // A usual title bar (30 px at any scale) and borders still fit beside what opens.
        const QSize opens = w.size();
        // The window has no frame yet that could be measured, so 8 px of borders and 30 px of
        // title bar are added by hand. On a free area of 960x540 the window may then open at
        // 952x510 at most.
        QVERIFY2(opens.width() + 8 <= room.width() && opens.height() + 30 <= room.height(),
                 qPrintable(QStringLiteral("%1x%2 on %3x%4")
                                .arg(opens.width())
                                .arg(opens.height())
                                .arg(room.width())
                                .arg(room.height())));
        // A minimum larger than the opening size would force the window to grow again, past the
        // edge of a small screen.
        QVERIFY(w.minimumWidth() <= opens.width() && w.minimumHeight() <= opens.height());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Pushed past the screen's edge, it comes back inside when fitted.
        w.move(room.right() - 100, room.bottom() - 100);
        w._fit_to_screen();
        // The window system may apply a move later, so the check is retried for a while instead of
        // being made once.
        QTRY_VERIFY(room.contains(w.frameGeometry()));
        w.close();
    }

    // Measures the drawn pixels, because the stored text would be complete even if the cell showed
    // hardly any of it.
    void long_names_and_links_fill_their_cell_on_one_line() {
        UiFixture f;
        // The run of 140 letters has no space to break at and is far wider than the column, so the
        // text must be cut on its line.
        f.seed(QStringLiteral("Holiday_Photos_2026_") + QString(140, QLatin1Char('x')) + QStringLiteral(".zip"));
        // A job without a name yet shows its link.
        f.seed(QString(), Status::PAUSED, QStringLiteral("other"),
               QStringLiteral("http://downloads.example.com/get?id=") + QString(140, QLatin1Char('y')));
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        w.resize(1080, 640);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTableView* t = w.table();
        // A selected row would be painted in another colour, while the scan below expects the
        // ordinary row background.
        t->clearSelection();
        // The viewport is grabbed, not the table, because visualRect() counts from the viewport's
        // corner; a grab of the table would be shifted by its header.
        const QImage img = t->viewport()->grab().toImage();
        for (int row = 0; row < 2; ++row) {
            const QRect r = t->visualRect(w.model()->index(row, DownloadTableModel::COL_NAME));
            // A point just inside the corner of the cell lies clear of icon and text and gives the
            // background to compare with.
            const QColor bg = img.pixelColor(r.left() + 2, r.top() + 2);
            // Columns are scanned from left to right, so the last one with a pixel clearly unlike
            // the background wins. If nothing is drawn the value stays -1 and the width check
            // fails. In a cell 500 px wide the text has to reach beyond 400.
            int right = -1;
            for (int x = r.left(); x <= r.right(); ++x)
                for (int y = r.top(); y <= r.bottom(); ++y)
                    if (!uitest::same_colour(img.pixelColor(x, y), bg, 60)) right = x;
            // Text runs to the column's end (cut there with "…"), not just an icon and "…".
            QVERIFY2(
                right - r.left() > r.width() * 8 / 10,
                qPrintable(
                    QStringLiteral("row %1: text ends at %2 of %3").arg(row).arg(right - r.left()).arg(r.width())));
        }
        QVERIFY(!t->wordWrap());
        w.close();
    }

    // When items do not fit, the overflow button is the way to reach them, so it must be there and
    // must also show a visible mark against the dark or light bar.
    void narrow_window_keeps_the_toolbar_overflow_visible() {
        UiFixture f;
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        w.resize(1080, 640);  // the minimum: with wide fonts not every toolbar item fits
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QToolBar* bar = w.findChildren<QToolBar*>().at(0);
        // Options is the last item, so if it is visible nothing has overflowed and there is no
        // button to examine.
        if (bar->widgetForAction(w.act_options())->isVisible()) QSKIP("every toolbar item fits with this font");
        auto* more = bar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
        QVERIFY(more && more->isVisible());
        const QImage img = more->grab().toImage();
        // Counts pixels close to TEXT_DIM, each match adding one. A button that is present but
        // painted blank gives 0 and fails the check.
        int marks = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                marks += uitest::same_colour(img.pixelColor(x, y), QColor(TEXT_DIM), 30);
        QVERIFY2(marks >= 4, "the overflow button shows no mark");
        w.close();
    }

    // Compares painted colours, since a style sheet rule can be set and still lose to another one
    // when the item is drawn.
    void selected_sidebar_item_is_accent() {
        UiFixture f;
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        w.resize(1200, 700);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QImage img = w.sidebar()->viewport()->grab().toImage();
        const QRect first = w.sidebar()->visualItemRect(w.sidebar()->item(0));
        const QRect second = w.sidebar()->visualItemRect(w.sidebar()->item(1));
        // The grabbed image is in device pixels while item rectangles are in logical ones. At a
        // ratio of 1.5, logical x 100 is read at pixel 150.
        const qreal dpr = img.devicePixelRatio();
        auto at = [&](QPoint p) { return img.pixelColor(int(p.x() * dpr), int(p.y() * dpr)); };
        // Sample the right end of each item, clear of its text.
        const QColor sel = at(QPoint(first.right() - 6, first.center().y()));
        const QColor plain = at(QPoint(second.right() - 6, second.center().y()));
        QVERIFY2(uitest::same_colour(sel, QColor(ACCENT)), qPrintable(sel.name()));
        QVERIFY2(uitest::same_colour(plain, QColor(SURFACE)), qPrintable(plain.name()));

        // A hovered item that is not selected turns SURFACE_2; the selected one stays ACCENT.
        QWidget* vp = w.sidebar()->viewport();
        // Two moves to different points make sure that a real movement arrives inside the item,
        // even if the pointer was already at its centre.
        QTest::mouseMove(vp, second.center() + QPoint(0, 3));
        QTest::mouseMove(vp, second.center());
        // Hover begins only when the enter event has been handled, and the short wait after it
        // lets the repaint happen before the second grab.
        QTRY_VERIFY(vp->underMouse());
        QTest::qWait(20);
        const QImage hovered = vp->grab().toImage();
        auto at2 = [&](QPoint p) { return hovered.pixelColor(int(p.x() * dpr), int(p.y() * dpr)); };
        const QColor hov = at2(QPoint(second.right() - 6, second.center().y()));
        QVERIFY2(uitest::same_colour(hov, QColor(SURFACE_2)), qPrintable(hov.name()));
        QVERIFY(uitest::same_colour(at2(QPoint(first.right() - 6, first.center().y())), QColor(ACCENT)));
        w.close();
    }

    // The marker file exists while a session runs and is gone after an orderly shutdown, so its
    // absence proves that close() went through the whole shutdown.
    void no_tray_close_quits_cleanly() {
        UiFixture f;
        f.seed(QStringLiteral("a.zip"));
        f.start();
        QVERIFY(QFile::exists(f.marker()));
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);
        QVERIFY(!w.tray());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The spy is attached before the close, so a message about staying in the tray would be
        // counted.
        QSignalSpy messages(&w, &MainWindow::tray_message_shown);
        // Makes sure the setting is on; otherwise the close below would quit for that reason and
        // prove nothing about the absent tray.
        QVERIFY(f.settings->get<Key::close_to_tray>());
        QVERIFY(w.close());  // close_to_tray is on, but there is no tray to go to
        QVERIFY(w.has_shut_down());
        QVERIFY(!QFile::exists(f.marker()));
        QCOMPARE(messages.count(), 0);

        // Without a tray there are no messages at all.
        w._notify(QStringLiteral("Download complete"), QStringLiteral("a.zip"));
        QCOMPARE(messages.count(), 0);
    }

    // With a tray, closing only hides the window: the session, its marker file and the manager go
    // on until Quit is chosen.
    void close_to_tray_then_quit() {
        UiFixture f;
        f.seed(QStringLiteral("a.zip"));
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Always);
        QVERIFY(w.tray());
        QCOMPARE(w.tray()->toolTip(), QStringLiteral("Tolvane"));
        QStringList tray_texts;
        for (QAction* a : w.tray_menu()->actions()) tray_texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
        // The order matters to the test as well, which triggers Show by position 0 and Quit by
        // position 4.
        QCOMPARE(tray_texts, (QStringList{"Show", "Resume all", "Pause all", "-", "Quit"}));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QSignalSpy messages(&w, &MainWindow::tray_message_shown);

        // close() returns false when the window refuses the close event, which is how hiding
        // differs from quitting for the caller.
        QVERIFY(!w.close());  // goes to the tray instead
        QVERIFY(!w.isVisible());
        QVERIFY(!w.has_shut_down());
        QVERIFY(QFile::exists(f.marker()));
        QCOMPARE(messages.count(), 1);
        // The arguments are title, text and display time in milliseconds.
        QCOMPARE(messages.at(0), (QVariantList{"Tolvane", "Still running in the tray.", 2500}));

        // The tray's Show brings it back; Quit ends even with close_to_tray on.
        w.tray_menu()->actions().at(0)->trigger();
        QVERIFY(w.isVisible());
        w.tray_menu()->actions().at(4)->trigger();
        // The setting that turned the first close into a hide is unchanged, so Quit must take a
        // path that does not consult it.
        QVERIFY(w.has_shut_down());
        QVERIFY(!QFile::exists(f.marker()));
    }

    // Quit has to shut down without a visible window, so it must not rely on the user closing one.
    void quit_from_the_file_menu_while_hidden() {
        UiFixture f;
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Always);
        QVERIFY(!w.isVisible());  // started in the tray (--minimized)
        w.act_quit()->trigger();
        QVERIFY(w.has_shut_down());
        QVERIFY(!QFile::exists(f.marker()));
    }

    void close_with_close_to_tray_off_quits() {
        UiFixture f;
        f.settings->update(SettingsChanges().set<Key::close_to_tray>(false).set<Key::minimize_to_tray>(false));
        f.start();
        // The tray is present here, so the setting alone decides that closing quits.
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Always);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(w.close());
        QVERIFY(w.has_shut_down());
    }

    // The window hides on minimise only with both the setting and a tray; each of the other two
    // rows takes one of them away. The policy travels as an int because a plain int column needs
    // no metatype declared for the enum.
    void minimize_to_tray_data() {
        QTest::addColumn<bool>("setting");
        QTest::addColumn<int>("tray");
        QTest::addColumn<bool>("hidden");
        QTest::newRow("on, with tray: hidden") << true << int(MainWindow::TrayPolicy::Always) << true;
        QTest::newRow("off: stays") << false << int(MainWindow::TrayPolicy::Always) << false;
        QTest::newRow("on, no tray: stays") << true << int(MainWindow::TrayPolicy::Off) << false;
    }

    void minimize_to_tray() {
        QFETCH(bool, setting);
        QFETCH(int, tray);
        QFETCH(bool, hidden);
        UiFixture f;
        f.settings->set<Key::minimize_to_tray>(setting);
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy(tray));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.setWindowState(Qt::WindowMinimized);
        QTest::qWait(50);
        // Qt still calls a minimised window visible, so a false isVisible() means it was really
        // hidden and not just minimised.
        QCOMPARE(!w.isVisible(), hidden);
        // Restoring must work from both outcomes, hidden or minimised. Showing the window alone is
        // not enough, because it could come back still minimised.
        w._restore_window();
        QVERIFY(w.isVisible());
        QVERIFY(!w.isMinimized());
    }

    // A refused link is the simplest way to make the manager send a notification, as it needs no
    // transfer.
    void notifications_follow_the_setting() {
        UiFixture f;
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Always);
        QSignalSpy messages(&w, &MainWindow::tray_message_shown);
        QCOMPARE(f.manager->add({.url = QStringLiteral("not a link")}), -1);  // the manager's "Invalid link"
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Invalid link"));
        // Messages from the manager stay for 4000 ms, longer than the 2500 ms of the window's own
        // tray hint.
        QCOMPARE(messages.at(0).at(2).toInt(), 4000);

        // The setting is changed with the window already open and must count for the next message,
        // so it cannot be read just once at the start. It silences this message too, although it
        // is not about a completed download.
        f.settings->set<Key::notify_on_complete>(false);
        // The link is still refused with -1; only the message is held back, so the count stays at
        // 1.
        QCOMPARE(f.manager->add({.url = QStringLiteral("still not a link")}), -1);
        QCOMPARE(messages.count(), 1);
    }

    // A double-click depends on the job's status: a failed job opens its details, a completed one
    // goes for its file.
    void double_click() {
        UiFixture f;
        const qint64 done = f.seed(QStringLiteral("gone.zip"), Status::COMPLETED);  // its file was deleted
        const qint64 failed = f.seed(QStringLiteral("bad.zip"), Status::FAILED);
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);

        bool details_opened = false;
        uitest::on_modal_titled(QStringLiteral("Download Details"), [&](QWidget* dlg) {
            details_opened = true;
            auto* d = qobject_cast<DetailsDialog*>(dlg);
            QVERIFY(d);
            QCOMPARE(d->job_id(), failed);
            d->accept();
        });
        // The signal is emitted directly, without a simulated mouse. Column 2 here and column 0
        // below show that the row counts, not the cell that was hit.
        emit w.table()->doubleClicked(w.model()->index(w.model()->row_of(failed), 2));
        QVERIFY(details_opened);

        // A completed job whose file is gone: nothing opens.
        emit w.table()->doubleClicked(w.model()->index(w.model()->row_of(done), 0));
        QTest::qWait(30);
        // A missing file must not fall back to the details dialog or raise an error box, and
        // either of those would be the active modal widget.
        QVERIFY(!QApplication::activeModalWidget());
    }

    // Takes the same dialog through a cancel and an accept, so that the job count shows which of
    // the two reaches the manager.
    void add_url_through_the_dialog() {
        UiFixture f;
        f.settings->update(
            SettingsChanges().set<Key::show_download_box>(false));  // the plain dialog instead of the Download box
        f.start();
        MainWindow w(*f.manager, *f.settings, MainWindow::TrayPolicy::Off);

        // Cancel adds nothing.
        uitest::on_modal_titled(QStringLiteral("Add Download"),
                                [](QWidget* dlg) { qobject_cast<QDialog*>(dlg)->reject(); });
        w.add_url();
        QCOMPARE(f.manager->jobs().size(), 0);

        // A scheduled download: the dialog's values reach the manager.
        uitest::on_modal_titled(QStringLiteral("Add Download"), [](QWidget* w_) {
            auto* dlg = qobject_cast<AddDialog*>(w_);
            QVERIFY(dlg);
            QVERIFY(dlg->url_edit()->text().isEmpty());  // never taken from the clipboard
            dlg->url_edit()->setText(QStringLiteral("https://files.example.com/pack.zip"));
            dlg->name_edit()->setText(QStringLiteral("mine.zip"));
            // Scheduling makes the job wait instead of starting, so its fields can be checked
            // without any network traffic.
            dlg->schedule_check()->setChecked(true);
            dlg->download_button()->click();
        });
        w.act_add()->trigger();
        QCOMPARE(f.manager->jobs().size(), 1);
        // The cancelled dialog left nothing behind, so the first entry is the job just added.
        const Job& job = f.manager->jobs().cbegin().value();
        QCOMPARE(job.url, QStringLiteral("https://files.example.com/pack.zip"));
        QCOMPARE(job.filename.value_or(QString()), QStringLiteral("mine.zip"));
        QCOMPARE(job.status, Status::SCHEDULED);
        QVERIFY(job.scheduled_at.has_value());
        // The quality was not touched in the dialog, so this is the value it offers by itself.
        QCOMPARE(job.options.quality.value_or(""), QStringLiteral("best"));
        // The job holds its path with the platform's separators, so the setting is converted
        // before the comparison; on Windows "C:/dl" would otherwise differ from "C:\dl".
        QCOMPARE(job.output_path, QDir::toNativeSeparators(f.settings->get<Key::download_dir>()));
        QCOMPARE(w.model()->rowCount(), 1);
    }
};

// Supplies the program's entry point for this class. As the class is declared in a source file,
// its moc output has to be included after it, or the Q_OBJECT parts would be undefined at link
// time.
TOLV_UI_TEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
