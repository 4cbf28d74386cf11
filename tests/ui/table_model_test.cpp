// DownloadTableModel against a real manager on a private database: row order, filter and
// search, rows inserted and removed one by one, progress announced over row spans, every role.

#include <algorithm>
#include <ctime>
#include <functional>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTableView>

#include "core/helpers.h"
#include "ui/download_table_model.h"
#include "ui_fixture.h"
#include "ui_test_main.h"

using namespace tolv;
using tolv::uitest::UiFixture;

namespace {

// Reads the ids through the public model interface, row by row, so one comparison checks both
// which jobs are shown and in what order.
QList<qint64> ids_of(const DownloadTableModel& m) {
    QList<qint64> ids;
    for (int r = 0; r < m.rowCount(); ++r) ids << m.data(m.index(r, 0), JOBID_ROLE).toLongLong();
    return ids;
}

// A job that waits for a start time far away, so it never launches during the test.
qint64 add_later(DownloadManager& m, const QString& url) {
    // Fields not named here keep their defaults. The id that comes back is what the tests use to
    // find the new row.
    return m.add({.url = url, .scheduled_at = QStringLiteral("2999-01-01T00:00:00Z")});
}

// Looks the row up by id, so callers need not know where a job currently sits. A job that is not
// shown gives row -1 and an invalid index, and the text comes back empty. An unset value also
// becomes an empty string, so tests that must tell "no value" from "empty text" call data()
// themselves and check isValid().
QString cell(const DownloadTableModel& m, qint64 id, int col, int role = Qt::DisplayRole) {
    return m.data(m.index(m.row_of(id), col), role).toString();
}

}  // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the test of the same name. Every test builds its own UiFixture, puts jobs into the database
// before start(), and only then creates the model, so no jobs carry over from one test to the
// next.
class TableModelTest : public QObject {
    Q_OBJECT
  private slots:
    void rows_are_newest_first_and_follow_added_and_removed() {
        UiFixture f;
        const qint64 a = f.seed(QStringLiteral("a.zip"));
        const qint64 b = f.seed(QStringLiteral("b.zip"));
        const qint64 c = f.seed(QStringLiteral("c.zip"));
        DownloadManager& m = f.start();
        DownloadTableModel model(m);
        // The tester listens to the model's signals and checks its structure after each change; in
        // QtTest mode a broken rule fails the running test. It therefore has to exist before the
        // first add or remove.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(ids_of(model), (QList<qint64>{c, b, a}));

        // The spies are created after the model has loaded its first rows, so the counts below
        // cover only the add and the remove.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        const qint64 d = add_later(m, QStringLiteral("https://files.example.com/d.zip"));
        QVERIFY(d > c);
        QCOMPARE(ids_of(model), (QList<qint64>{d, c, b, a}));
        QCOMPARE(inserted.count(), 1);
        // rowsInserted carries parent, first row and last row, so arguments 1 and 2 are the row
        // range; rowsRemoved is laid out the same way.
        QCOMPARE(inserted.at(0).at(1).toInt(), 0);  // the new job is the top row
        QCOMPARE(inserted.at(0).at(2).toInt(), 0);

        m.remove(b);
        QCOMPARE(ids_of(model), (QList<qint64>{d, c, a}));
        QCOMPARE(removed.count(), 1);
        // The rows were d, c, b, a before the removal, so b left from row 2, and the range is that
        // single row.
        QCOMPARE(removed.at(0).at(1).toInt(), 2);
        QCOMPARE(removed.at(0).at(2).toInt(), 2);
        // job_at() and row_of() must stay inverses of each other. After a removal the rows below
        // move up by one, so a lookup that was not brought up to date would show here.
        for (int r = 0; r < model.rowCount(); ++r) QCOMPARE(model.row_of(model.job_at(r)->id), r);
        QCOMPARE(model.row_of(b), -1);
        QCOMPARE(resets.count(), 0);
    }

    // Adds, removals and category moves under every filter: rows are inserted and removed one by
    // one (never a reset) and always match a fresh look at the manager's jobs.
    void rows_stay_right_under_every_filter_data() {
        // Each key serves both as the name of the test row and as the filter. No seeded job is in
        // "programs", so that run starts with an empty view.
        QTest::addColumn<QString>("filter");
        for (const char* key : {"all", "video", "audio", "documents", "compressed", "programs", "other", "my_stuff"})
            QTest::newRow(key) << QString::fromLatin1(key);
    }

    // Runs the same sequence of adds, removals and moves once per filter and compares the model
    // with expected() after every step, so a mismatch points at the step that caused it.
    void rows_stay_right_under_every_filter() {
        QFETCH(QString, filter);
        UiFixture f;
        QList<qint64> seeded;
        // Twelve jobs over six categories give two each, at i and i + 6: seeds 0 and 6 are
        // "video", seeds 5 and 11 are "other".
        const char* cats[] = {"video", "audio", "documents", "compressed", "my_stuff", "other"};
        for (int i = 0; i < 12; ++i)
            seeded << f.seed(QStringLiteral("seed-%1.bin").arg(i), Status::PAUSED, QString::fromLatin1(cats[i % 6]));
        DownloadManager& m = f.start();
        DownloadTableModel model(m);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The filter is chosen before the spy exists, so whatever the switch itself announces is
        // not counted as a reset.
        model.set_category(filter);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        // Works out the right answer from the manager's jobs alone, without asking the model. It
        // is computed afresh at each call, and it sorts by descending id itself, so it does not
        // depend on the order in which jobs() returns them.
        auto expected = [&] {
            QList<qint64> ids;
            for (const Job& j : m.jobs())
                if (filter == QLatin1String("all") || j.category == filter) ids << j.id;
            std::sort(ids.begin(), ids.end(), std::greater<qint64>());
            return ids;
        };
        QCOMPARE(ids_of(model), expected());

        // Jobs added with every kind of file, newest on top when they belong here.
        for (const char* name : {"movie.mp4", "song.mp3", "paper.pdf", "setup.exe", "bundle.zip", "blob.xyz"}) {
            add_later(m, QStringLiteral("https://files.example.com/") + QLatin1String(name));
            QCOMPARE(ids_of(model), expected());
        }
        // Removals from the top, the middle and the bottom.
        for (qint64 id : {m.job_ids().last(), seeded.at(5), seeded.at(6), seeded.at(0)}) {
            // The list of ids is built once, before the first removal, so last() means the newest
            // job at that moment. Where the filter hides the removed job, as "audio" hides seeds
            // 5, 6 and 0, the rows must stay exactly as they were.
            m.remove(id);
            QCOMPARE(ids_of(model), expected());
        }
        // Engine reports move jobs between categories: rows leave and come back at their place.
        for (qint64 id : {seeded.at(1), seeded.at(2), seeded.at(4), seeded.at(11)}) {
            for (const char* to : {"video", "my_stuff", "audio"}) {
                // Seed 1 starts as "audio". Under the "audio" filter its row leaves on the move to
                // "video", stays away on "my_stuff" and returns on "audio", and it must return at
                // the place its id gives it, not at the top.
                f.set(id, Status::DOWNLOADING, {{QStringLiteral("category"), QString::fromLatin1(to)}});
                QCOMPARE(ids_of(model), expected());
            }
        }
        QCOMPARE(resets.count(), 0);
        for (int r = 0; r < model.rowCount(); ++r) QCOMPARE(model.row_of(model.job_at(r)->id), r);
    }

    // Changed rows are collected first and announced later from the event loop, as few dataChanged
    // signals over runs of neighbouring rows. The test fixes the moment of the announcement, the
    // merging into runs, and what happens when rows shift in between.
    void progress_updates_are_announced_once_per_turn_over_row_spans() {
        UiFixture f;
        QList<qint64> ids;
        for (int i = 0; i < 6; ++i) ids << f.seed(QStringLiteral("f%1.zip").arg(i));
        f.start();
        DownloadTableModel model(*f.manager);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        // Turns the recorded dataChanged signals into pairs of first and last row. Each signal
        // must also reach from COL_NAME to COL_ETA; if one does not, the result is the single pair
        // {-1, -1}, which matches none of the expected lists.
        auto spans = [&] {
            QList<QPair<int, int>> out;
            for (const auto& args : changes) {
                const auto tl = args.at(0).value<QModelIndex>();
                const auto br = args.at(1).value<QModelIndex>();
                if (tl.column() != DownloadTableModel::COL_NAME || br.column() != DownloadTableModel::COL_ETA)
                    return QList<QPair<int, int>>{{-1, -1}};
                out << qMakePair(tl.row(), br.row());
            }
            return out;
        };

        // Rows 0, 1, 2 and 4 report (row 1 twice), in no particular order.
        for (int row : {4, 1, 0, 2, 1}) f.set(model.job_at(row)->id, Status::DOWNLOADING);
        QCOMPARE(changes.count(), 0);  // gathered, not yet announced
        QCOMPARE(model.data(model.index(4, DownloadTableModel::COL_STATUS)).toString(),
                 QStringLiteral("Downloading"));  // the cells read the live record meanwhile
        // The announcement goes out only when the event loop runs, so without this call the spy
        // would still be empty.
        QCoreApplication::processEvents();
        // Reports for rows 4, 1, 0, 2, 1 come down to 0, 1, 2, 4 once sorted and freed of the
        // repeat. Row 3 did not report, which splits them into the runs 0 to 2 and 4 to 4.
        QCOMPARE(spans(), (QList<QPair<int, int>>{{0, 2}, {4, 4}}));

        // A report for a row that is removed before the turn ends announces nothing for it, and
        // the remaining rows are announced where they are now.
        changes.clear();
        // Both ids are taken before anything is removed, because row numbers stop naming the same
        // job once the top row is gone.
        const qint64 top = model.job_at(0)->id;
        const qint64 last = model.job_at(5)->id;
        f.set(last, Status::PAUSED);
        f.set(top, Status::PAUSED);
        f.manager->remove(top);
        QCoreApplication::processEvents();
        // The job in row 5 reported, then row 0 was removed, so that job now sits in row 4.
        // Announcing the row number noted at the time of the report would point past the end of
        // the five remaining rows.
        QCOMPARE(spans(), (QList<QPair<int, int>>{{4, 4}}));
        QCOMPARE(model.row_of(last), 4);

        // A job outside the filter changes nothing in the view.
        model.set_category(QStringLiteral("video"));
        // Switching the filter may emit signals of its own, so both spies are emptied before the
        // part that is being checked.
        resets.clear();
        changes.clear();
        // This is the oldest job, the one that was in the last row, so it is still known to the
        // manager and only hidden by the filter.
        f.set(ids.at(0), Status::PAUSED);
        QCoreApplication::processEvents();
        QCOMPARE(resets.count(), 0);
        QCOMPARE(changes.count(), 0);
    }

    // The point of row-wise changes: what the user selected stays selected while jobs come and go.
    void selection_survives_adds_and_removes() {
        UiFixture f;
        const qint64 a = f.seed(QStringLiteral("a.zip"));
        const qint64 b = f.seed(QStringLiteral("b.zip"));
        const qint64 c = f.seed(QStringLiteral("c.zip"));
        DownloadManager& m = f.start();
        DownloadTableModel model(m);
        QTableView view;
        // The view's selection model keeps its indexes in step with row inserts and removals, but
        // a model reset clears them. That makes the selection a direct check that the model
        // changes row by row.
        view.setModel(&model);
        view.setSelectionBehavior(QAbstractItemView::SelectRows);
        view.setSelectionMode(QAbstractItemView::ExtendedSelection);
        view.selectRow(model.row_of(b));
        view.setCurrentIndex(model.index(model.row_of(b), 0));
        // Translates selected rows back to job ids, because the row of b changes with nearly every
        // step below.
        auto selected = [&] {
            QList<qint64> ids;
            for (const QModelIndex& i : view.selectionModel()->selectedRows()) ids << model.job_at(i.row())->id;
            return ids;
        };

        const qint64 d = add_later(m, QStringLiteral("https://files.example.com/d.zip"));
        // The new job takes row 0 and pushes b from row 1 to row 2; the selection and the current
        // index must both move with it.
        QCOMPARE(selected(), QList<qint64>{b});
        QCOMPARE(model.job_at(view.currentIndex().row())->id, b);
        // Both jobs above b go, which brings it up to row 0. Removing a afterwards covers a row
        // below the selection.
        m.remove(c);
        m.remove(d);
        QCOMPARE(selected(), QList<qint64>{b});
        m.remove(a);
        QCOMPARE(selected(), QList<qint64>{b});
        m.remove(b);
        // b was the last row, so there is no neighbour for the view to move the selection to.
        QVERIFY(selected().isEmpty());
        QCOMPARE(model.rowCount(), 0);
    }

    // Checks the category filter in both directions: choosing another filter, and a job whose own
    // category changes while the filter stays.
    void filter_follows_category_changes() {
        UiFixture f;
        const qint64 v = f.seed(QStringLiteral("clip.mp4"), Status::PAUSED, QStringLiteral("video"));
        const qint64 s = f.seed(QStringLiteral("song.mp3"), Status::PAUSED, QStringLiteral("audio"));
        const qint64 mine = f.seed(QStringLiteral("notes.bin"), Status::PAUSED, QStringLiteral("my_stuff"));
        f.start();
        DownloadTableModel model(*f.manager);
        QCOMPARE(model.category(), QStringLiteral("all"));
        QCOMPARE(ids_of(model), (QList<qint64>{mine, s, v}));

        model.set_category(QStringLiteral("video"));
        QCOMPARE(ids_of(model), (QList<qint64>{v}));

        // An engine report moves the visible job to another category: the row goes.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        // The third argument sets further fields of the job along with the status; here it moves
        // the job out of the shown category. The removal is seen at once, without running the
        // event loop, unlike the gathered progress announcements.
        f.set(v, Status::DOWNLOADING, {{QStringLiteral("category"), QStringLiteral("audio")}});
        QCOMPARE(removed.count(), 1);
        QCOMPARE(resets.count(), 0);
        QCOMPARE(model.rowCount(), 0);
        // ... and moving back in brings it back.
        f.set(v, Status::DOWNLOADING, {{QStringLiteral("category"), QStringLiteral("video")}});
        QCOMPARE(ids_of(model), (QList<qint64>{v}));

        // Custom categories: a parcel icon, listed under "all" and under their own key only.
        model.set_category(QStringLiteral("my_stuff"));
        QCOMPARE(ids_of(model), (QList<qint64>{mine}));
        // The name cell is two spaces, the icon, two spaces and then the name, so the exact
        // spacing is part of what is checked.
        QCOMPARE(cell(model, mine, 0), QStringLiteral("  \U0001F4E6  notes.bin"));
        model.set_category(QStringLiteral("all"));
        QCOMPARE(cell(model, s, 0), QStringLiteral("  \U0001F3B5  song.mp3"));
    }

    // The search looks at the text shown in the name cell, which is the file name or, when there
    // is none, the link. The seeds are chosen so that a search over both fields would give a
    // different result.
    void search_looks_at_the_display_name_only() {
        UiFixture f;
        const qint64 mp4 = f.seed(QStringLiteral("clip.mp4"), Status::PAUSED, QStringLiteral("video"));
        const qint64 mkv = f.seed(QStringLiteral("clip.mkv"), Status::PAUSED, QStringLiteral("video"),
                                  QStringLiteral("https://files.example.com/clip.mp4"));
        const qint64 bare = f.seed(QString(), Status::PAUSED, QStringLiteral("other"),
                                   QStringLiteral("https://cdn.example.org/Stream/Index"));
        f.start();
        DownloadTableModel model(*f.manager);

        // The search text is trimmed and put in lower case when it is set, and search() returns
        // that form.
        model.set_search(QStringLiteral("  MP4 "));
        QCOMPARE(model.search(), QStringLiteral("mp4"));
        // The link of mkv ends in clip.mp4, yet it must not be found, because it has a file name
        // and that name does not contain "mp4".
        QCOMPARE(ids_of(model), (QList<qint64>{mp4}));

        model.set_search(QStringLiteral("stream/index"));  // no file name: found by its link
        // The link is written with capitals, so this also shows that the case of the displayed
        // text does not matter.
        QCOMPARE(ids_of(model), (QList<qint64>{bare}));
        QCOMPARE(cell(model, bare, 0), QStringLiteral("  \U0001F4E6  https://cdn.example.org/Stream/Index"));

        model.set_category(QStringLiteral("video"));  // both rules at once
        // The job with the bare link still matches the search but is in "other", so nothing passes
        // both rules.
        QCOMPARE(model.rowCount(), 0);
        // An empty search lets every name through while the category filter stays in force, so
        // both videos return, newest first.
        model.set_search(QString());
        QCOMPARE(ids_of(model), (QList<qint64>{mkv, mp4}));

        // Renaming a shown job so it no longer matches drops it at its next update.
        model.set_search(QStringLiteral("clip"));
        // "movie.mkv" no longer contains "clip", so the row has to go although its category and
        // status are unchanged.
        f.set(mkv, Status::PAUSED, {{QStringLiteral("filename"), QStringLiteral("movie.mkv")}});
        QCOMPARE(ids_of(model), (QList<qint64>{mp4}));
    }

    void cell_texts_data() {
        QTest::addColumn<QString>("status");
        // Tells whether speed and time left should show as values. They do for downloading and
        // merging; the other statuses show DASH.
        QTest::addColumn<bool>("active");
        QTest::addColumn<QString>("label");
        QTest::newRow("downloading") << QStringLiteral("downloading") << true << QStringLiteral("Downloading");
        QTest::newRow("merging") << QStringLiteral("merging") << true << QStringLiteral("Merging\u2026");
        QTest::newRow("paused") << QStringLiteral("paused") << false << QStringLiteral("Paused");
        QTest::newRow("queued") << QStringLiteral("queued") << false << QStringLiteral("Queued");
        QTest::newRow("scheduled") << QStringLiteral("scheduled") << false << QStringLiteral("Scheduled");
        QTest::newRow("completed") << QStringLiteral("completed") << false << QStringLiteral("Complete");
        QTest::newRow("failed") << QStringLiteral("failed") << false << QStringLiteral("Failed");
        QTest::newRow("stopped") << QStringLiteral("stopped") << false << QStringLiteral("Stopped");
    }

    void cell_texts() {
        QFETCH(QString, status);
        QFETCH(bool, active);
        QFETCH(QString, label);
        UiFixture f;
        const qint64 id = f.seed(QStringLiteral("file.zip"), Status::PAUSED, QStringLiteral("compressed"));
        f.start();
        DownloadTableModel model(*f.manager);
        // Every status is given the same numbers, so any difference in the cells comes from the
        // status alone. 1536 / 1024 gives 1.5 KB/s, 3661 seconds is 3600 + 60 + 1, hence 1h 1m 1s,
        // and 5 * 1024 * 1024 bytes is 5.0 MB.
        f.set(id, status,
              {{QStringLiteral("speed_bps"), 1536},
               {QStringLiteral("eta_seconds"), 3661},
               {QStringLiteral("total_bytes"), 5 * 1024 * 1024},
               {QStringLiteral("progress"), 42.4}});
        QCOMPARE(cell(model, id, DownloadTableModel::COL_STATUS), label);
        QCOMPARE(cell(model, id, DownloadTableModel::COL_SIZE), QStringLiteral("5.0 MB"));
        QCOMPARE(cell(model, id, DownloadTableModel::COL_SPEED), active ? QStringLiteral("1.5 KB/s") : DASH);
        QCOMPARE(cell(model, id, DownloadTableModel::COL_ETA), active ? QStringLiteral("1h 1m 1s") : DASH);
        // The progress cell has no display text; its content is handed out through PROGRESS_ROLE
        // as a list of percentage and status number.
        QCOMPARE(cell(model, id, DownloadTableModel::COL_PROGRESS), QString());
        const QVariantList pair = model.data(model.index(0, DownloadTableModel::COL_PROGRESS), PROGRESS_ROLE).toList();
        // The dereference needs a text that status_from_text() recognises, so a new row in
        // cell_texts_data() must use a real status text.
        QCOMPARE(pair, (QVariantList{42.4, static_cast<int>(*status_from_text(status))}));
    }

    // While the engine hashes the finished file the cell says so and the status stays; the
    // next report or the run's end takes it away.
    void verifying_is_shown_in_the_progress_cell() {
        UiFixture f;
        const qint64 id = f.seed(QStringLiteral("file.iso"), Status::PAUSED, QStringLiteral("compressed"));
        f.start();
        DownloadTableModel model(*f.manager);
        f.set(id, Status::DOWNLOADING, {{QStringLiteral("progress"), 100.0}});
        // Reads the list behind the progress cell. Row 0 is enough because the fixture holds a
        // single job.
        const auto cell_pair = [&model] {
            return model.data(model.index(0, DownloadTableModel::COL_PROGRESS), PROGRESS_ROLE).toList();
        };
        QSignalSpy updated(f.manager.get(), &DownloadManager::job_updated);
        // Only the flag is set here, and the 100.0 from the earlier report must survive the event.
        ProgressEvent verifying;
        verifying.verifying = true;
        f.manager->_on_progress(id, verifying);
        // The manager has to signal the update itself, since no status change would prompt a
        // listener to look again.
        QCOMPARE(updated.size(), 1);
        // While verifying, the list gains a third element, true. Otherwise it has just two
        // elements, as the next comparison shows, so code that reads it must check the length.
        QCOMPARE(cell_pair(), (QVariantList{100.0, static_cast<int>(Status::DOWNLOADING), true}));
        QCOMPARE(f.manager->job(id)->status, Status::DOWNLOADING);
        // An ordinary report does not carry the flag, and that alone ends the verifying state.
        f.manager->_on_progress(id, ProgressEvent::report(10, 10, 100.0, 0, 0));
        QCOMPARE(cell_pair(), (QVariantList{100.0, static_cast<int>(Status::DOWNLOADING)}));
        // Sets the state again so that the second way out, the end of the run by a pause, is
        // tested separately from the first.
        f.manager->_on_progress(id, verifying);
        f.manager->_on_paused(id);
        QCOMPARE(cell_pair(), (QVariantList{100.0, static_cast<int>(Status::PAUSED)}));
        QVERIFY(!f.manager->is_verifying(id));
    }

    void sizes_dates_and_tooltips() {
        UiFixture f;
        // Inserted straight into the database because this test needs an error message and a
        // creation time of its own. It must happen before start() for the manager to know the
        // jobs.
        Job dated;
        dated.url = QStringLiteral("https://files.example.com/a.zip");
        dated.filename = QStringLiteral("a.zip");
        dated.status = Status::FAILED;
        dated.error_message = QStringLiteral("HTTP 404");
        dated.created_at = QStringLiteral("2026-12-15T07:38:25Z");
        const qint64 a = f.db->insert(dated);
        // Has no file name, no error message and no creation time, so it exercises the fallback
        // for each of them.
        Job undated;
        undated.url = QStringLiteral("https://files.example.com/b.zip");
        undated.status = Status::STOPPED;
        const qint64 b = f.db->insert(undated);
        f.start();
        DownloadTableModel model(*f.manager);

        // The stored text is cut to minutes, with a space in place of the T.
        QCOMPARE(cell(model, a, DownloadTableModel::COL_ADDED), QStringLiteral("2026-12-15 07:38"));
        // The store stamps every job it loads, so an Added cell is never empty here.
        QCOMPARE(cell(model, b, DownloadTableModel::COL_ADDED).size(), 16);
        QCOMPARE(cell(model, a, DownloadTableModel::COL_SIZE), DASH);  // no size learned yet
        QCOMPARE(cell(model, a, DownloadTableModel::COL_STATUS, Qt::ToolTipRole), QStringLiteral("HTTP 404"));
        // Asks data() directly because cell() would return an empty string both for no tooltip and
        // for an empty one.
        QVERIFY(!model.data(model.index(model.row_of(b), DownloadTableModel::COL_STATUS), Qt::ToolTipRole).isValid());
        // The name tooltip is the link even for a job that shows a file name in the cell.
        QCOMPARE(cell(model, a, DownloadTableModel::COL_NAME, Qt::ToolTipRole), dated.url);
        QCOMPARE(cell(model, b, DownloadTableModel::COL_NAME, Qt::ToolTipRole), undated.url);
        QVERIFY(!model.data(model.index(0, DownloadTableModel::COL_SIZE), Qt::ToolTipRole).isValid());
    }

    // The time zone belongs to the whole process, so the test sets a fixed one for its expected
    // text and puts the old one back at the end.
    void scheduled_jobs_say_when_they_start_in_local_time() {
        // India has no daylight saving time: 13:30 UTC is 19:00 there all year.
        const QByteArray old_tz = qgetenv("TZ");
#ifdef _WIN32
        // In this form the sign counts hours west of UTC, so -5:30 means 5 hours 30 minutes ahead
        // of it.
        qputenv("TZ", "IST-5:30");  // the C runtime's form: Windows knows no zone names there
#else
        qputenv("TZ", "Asia/Kolkata");
#endif
        // Makes the C runtime read TZ again; changing the variable alone need not affect
        // conversions to local time.
        tzset();
        UiFixture f;
        // Inserts a scheduled job. A null time leaves scheduled_at unset, which is a different
        // case from a text that cannot be read as a date.
        auto scheduled = [&](const char* when, std::optional<QString> error = std::nullopt) {
            Job j;
            j.url = QStringLiteral("https://files.example.com/later.zip");
            j.status = Status::SCHEDULED;
            if (when) j.scheduled_at = QString::fromLatin1(when);
            j.error_message = std::move(error);
            return f.db->insert(j);
        };
        const qint64 plain = scheduled("2026-12-21T13:30:00Z");
        const qint64 failed_before = scheduled("2026-12-21T13:30:00Z", QStringLiteral("HTTP 503"));
        const qint64 unreadable = scheduled("next tuesday");
        const qint64 without = scheduled(nullptr);
        f.start();
        DownloadTableModel model(*f.manager);
        const int col = DownloadTableModel::COL_STATUS;
        QCOMPARE(cell(model, plain, col, Qt::ToolTipRole), QStringLiteral("Starts 2026-12-21 19:00"));
        // An error from an earlier attempt takes precedence over the start time, although this job
        // has both.
        QCOMPARE(cell(model, failed_before, col, Qt::ToolTipRole), QStringLiteral("HTTP 503"));
        // A time that cannot be parsed gives no tooltip at all; the raw text is not shown.
        QVERIFY(!model.data(model.index(model.row_of(unreadable), col), Qt::ToolTipRole).isValid());
        QVERIFY(!model.data(model.index(model.row_of(without), col), Qt::ToolTipRole).isValid());
        // Once it runs, the start time is no longer news.
        f.set(plain, Status::DOWNLOADING);
        QVERIFY(!model.data(model.index(model.row_of(plain), col), Qt::ToolTipRole).isValid());
        // A null array means TZ was not set, while an empty one means it was set to nothing. The
        // two are restored differently.
        if (old_tz.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", old_tz);
        tzset();
    }

    void roles_and_shape() {
        UiFixture f;
        const qint64 id = f.seed(QStringLiteral("a.zip"));
        f.start();
        DownloadTableModel model(*f.manager);
        QCOMPARE(model.columnCount(), 7);
        QStringList headers;
        for (int c = 0; c < 7; ++c) headers << model.headerData(c, Qt::Horizontal).toString();
        QCOMPARE(headers, (QStringList{"Name", "Size", "Status", "Progress", "Speed", "Time Left", "Added"}));
        QVERIFY(!model.headerData(0, Qt::Vertical).isValid());
        // A cell has no child rows. Qt asks this of table models too, and a non-zero answer would
        // describe a tree.
        QCOMPARE(model.rowCount(model.index(0, 0)), 0);

        const int right = int(Qt::AlignRight | Qt::AlignVCenter);
        for (int c = 0; c < 7; ++c) {
            const QModelIndex idx = model.index(0, c);
            QCOMPARE(model.data(idx, JOBID_ROLE).toLongLong(), id);
            QCOMPARE(model.data(idx, PROGRESS_ROLE).isValid(), c == DownloadTableModel::COL_PROGRESS);
            // Columns 1, 4 and 5 are Size, Speed and Time Left, the ones read as quantities. For
            // the others the alignment role must stay unset, which leaves the choice to the view.
            const bool aligned = c == 1 || c == 4 || c == 5;
            QCOMPARE(model.data(idx, Qt::TextAlignmentRole).isValid(), aligned);
            if (aligned) QCOMPARE(model.data(idx, Qt::TextAlignmentRole).toInt(), right);
            // These roles must return nothing, so icons, fonts and colours are not dictated by the
            // model and no cell offers a value for editing.
            for (int role : {int(Qt::DecorationRole), int(Qt::FontRole), int(Qt::ForegroundRole),
                             int(Qt::BackgroundRole), int(Qt::EditRole)})
                QVERIFY(!model.data(idx, role).isValid());
            QVERIFY(!(model.flags(idx) & Qt::ItemIsEditable));
        }
        // Rows outside the range give a null job, so callers can test the result instead of
        // checking the row first.
        QVERIFY(!model.job_at(-1));
        QVERIFY(!model.job_at(model.rowCount()));
        // There is only one row, so index(5, 0) is invalid and data() must answer with an empty
        // value.
        QVERIFY(!model.data(model.index(5, 0), Qt::DisplayRole).isValid());
        QVERIFY(!model.data(QModelIndex(), JOBID_ROLE).isValid());
    }
};

// The class is declared in a .cpp file, so the moc output for Q_OBJECT has to be included after
// it, as the next line does.
TOLV_UI_TEST_MAIN(TableModelTest)
#include "table_model_test.moc"
