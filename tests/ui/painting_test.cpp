// The progress cell and the segment graph, rendered into images and checked at the pixels
// that show each fault: fill width and colour per status, cell grid and fill height.

#include <QPainter>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>

#include "ui/download_table_model.h"
#include "ui/progress_delegate.h"
#include "ui/segment_graph.h"
#include "ui_test_main.h"

using namespace tolv;
using tolv::uitest::colour_text;
using tolv::uitest::same_colour;

// QTest can only carry a Segment through addColumn and QFETCH if it is a registered meta type. The
// macro specialises a Qt template, so it has to stand outside any namespace and name the type in
// full.
Q_DECLARE_METATYPE(tolv::Segment)

namespace {

// Both paint helpers fill their image with it first, so a pixel that still has it was left alone
// by the code under test.
const QColor CANVAS(1, 2, 3);  // a colour nothing paints

// The cell's status entry for a stored status text; -1, which no status has, for any other.
int status_entry(const QString& text) {
    const auto s = status_from_text(text);
    return s ? static_cast<int>(*s) : -1;
}

// Paints one cell through a one-item model, so the delegate reads its data by role as it would in
// a view. The pair is a list of progress and status entry, in that order. An invalid variant
// leaves the role unset, which makes the case of a row without a job.
QImage paint_cell(const QVariant& progress_pair, QSize size = QSize(150, 38)) {
    QStandardItemModel model(1, 1);
    if (progress_pair.isValid()) model.setData(model.index(0, 0), progress_pair, PROGRESS_ROLE);
    QImage img(size, QImage::Format_ARGB32);
    img.fill(CANVAS);
    QStyleOptionViewItem opt;
    // The cell starts at the image's origin, so the pixel coordinates in the tests are also cell
    // coordinates.
    opt.rect = QRect(QPoint(0, 0), size);
    opt.state = QStyle::State_Enabled;
    ProgressDelegate delegate;
    QPainter p(&img);
    delegate.paint(&p, opt, model.index(0, 0));
    return img;
}

// The end is inclusive: seg(0, 99, 100) covers 100 bytes and is complete.
Segment seg(qint64 start, qint64 end, qint64 done) {
    return {start, end, done};
}

// Draws the widget without showing it. The size has to be set before the rendering, because the
// cells are laid out from it. The fallback is the percentage drawn when there are no segments.
QImage paint_graph(const std::vector<Segment>& segments, double fallback, QSize size = QSize(420, 150)) {
    SegmentGraph g;
    g.resize(size);
    g.update_data(segments, fallback);
    QImage img(size, QImage::Format_ARGB32);
    img.fill(CANVAS);
    g.render(&img);
    return img;
}

}  // namespace

// QTest runs each private slot as a case. A slot whose name ends in _data fills the table for the
// slot of the same name without that ending, which then runs once per row.
class PaintingTest : public QObject {
    Q_OBJECT
  private slots:
    void progress_cell_fill_data() {
        QTest::addColumn<double>("progress");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("fill");    // expected fill colour ("" = no fill at all)
        QTest::addColumn<double>("percent");  // expected fill width in percent of the bar
        // With an empty fill colour only the track is looked for: the fill ends at x 8, so the
        // track colour must show from x 10 on.
        QTest::newRow("zero draws only the track") << 0.0 << "queued"
                                                   << "" << 0.0;
        QTest::newRow("paused 42.4") << 42.4 << "paused" << AMBER << 42.4;
        QTest::newRow("downloading at 100 is full accent") << 100.0 << "downloading" << ACCENT << 100.0;
        QTest::newRow("completed is green") << 100.0 << "completed" << GREEN << 100.0;
        QTest::newRow("merging") << 50.0 << "merging" << ACCENT << 50.0;
        QTest::newRow("scheduled is dim") << 30.0 << "scheduled" << TEXT_DIM << 30.0;
        QTest::newRow("queued is dim") << 30.0 << "queued" << TEXT_DIM << 30.0;
        QTest::newRow("failed is red") << 70.0 << "failed" << RED << 70.0;
        QTest::newRow("stopped is red") << 20.0 << "stopped" << RED << 20.0;
        // The text matches no status, so status_entry hands the delegate -1, and the accent colour
        // is expected as the default.
        QTest::newRow("unknown status is accent") << 60.0 << "weird" << ACCENT << 60.0;
        // Only the width is clamped, to 100; the colour still follows the status.
        QTest::newRow("above 100 is clamped") << 130.0 << "failed" << RED << 100.0;
        QTest::newRow("below 0 is clamped") << -5.0 << "stopped"
                                            << "" << 0.0;
    }

    void progress_cell_fill() {
        QFETCH(double, progress);
        QFETCH(QString, status);
        QFETCH(QString, fill);
        QFETCH(double, percent);
        // A wide cell keeps the centred label clear of the fill edges under test.
        const QImage img = paint_cell(QVariantList{progress, status_entry(status)}, QSize(600, 38));

        // Bar: the cell less 8 px left and right, 9 px top and bottom -> x 8..592, y 9..29.
        const int y = 19;  // the bar's middle row, where the rounded ends cut nothing
        QVERIFY2(same_colour(img.pixelColor(4, y), CANVAS), "nothing left of the bar");
        QVERIFY2(same_colour(img.pixelColor(596, y), CANVAS), "nothing right of the bar");
        QVERIFY2(same_colour(img.pixelColor(100, 5), CANVAS), "nothing above the bar");
        QVERIFY2(same_colour(img.pixelColor(100, 33), CANVAS), "nothing below the bar");
        // The bar is 584 px wide. For 42.4 percent the fill ends at 8 + 247.6 = 255.6, so x up to
        // 254 must have the fill colour and x from 257 the track colour. The pixels 255 and 256
        // are not checked, as the edge may blend there.
        const double end = 8 + 584.0 * percent / 100.0;
        for (int x = 9; x < 592; ++x) {
            // Leaves out x 261 to 339, where glyph pixels would be neither fill nor track.
            if (std::abs(x - 300) < 40) continue;  // the label
            const QColor c = img.pixelColor(x, y);
            if (!fill.isEmpty() && x + 1 < end)
                QVERIFY2(same_colour(c, QColor(fill)), qPrintable(QStringLiteral("x=%1 is %2").arg(x).arg(c.name())));
            else if (x > end + 1)
                QVERIFY2(same_colour(c, QColor(SURFACE_2)),
                         qPrintable(QStringLiteral("x=%1 is %2").arg(x).arg(c.name())));
        }
    }

    void progress_cell_label_data() {
        QTest::addColumn<double>("progress");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("label");
        QTest::newRow("complete") << 100.0 << "completed"
                                  << "100%";
        // The same progress as the row above with another label: the status decides too, and a
        // download that is still running is expected to stop at 99%.
        QTest::newRow("running at 100") << 100.0 << "downloading"
                                        << "99%";
        QTest::newRow("zero") << 0.0 << "queued"
                              << "0%";
        QTest::newRow("paused 42.4") << 42.4 << "paused"
                                     << "42%";
    }

    void progress_cell_label() {
        QFETCH(double, progress);
        QFETCH(QString, status);
        QFETCH(QString, label);
        const QSize size(300, 38);
        const QImage img = paint_cell(QVariantList{progress, status_entry(status)}, size);
        // The same text drawn plainly, centred in the whole cell, must cover the same columns. It
        // is drawn on the colour the bar has above the label: a glyph's soft edge blends with what
        // is beneath it, and on a lighter ground more of it comes near the text colour.
        const QColor under = img.pixelColor(size.width() / 2, 10);
        // If the ground itself were within 60 of the text colour, the search below would count it
        // as text and the comparison would mean nothing.
        QVERIFY2(!same_colour(under, QColor(TEXT), 60), qPrintable(colour_text(under)));
        QImage ref(size, QImage::Format_ARGB32);
        ref.fill(under);
        {
            // The painter lives in its own block so that drawing has ended before the image is
            // read.
            QPainter p(&ref);
            p.setPen(QColor(TEXT));
            p.drawText(QRectF(QPointF(0, 0), QSizeF(size)), Qt::AlignCenter, label);
        }
        // Gives the first and last column holding a pixel close to the text colour, or -1 and -1
        // if there is none. Columns are scanned from left to right, so the last hit is the
        // rightmost.
        auto extent = [](const QImage& im) {
            int first = -1, last = -1;
            for (int x = 0; x < im.width(); ++x)
                for (int y = 0; y < im.height(); ++y)
                    if (same_colour(im.pixelColor(x, y), QColor(TEXT), 60)) {
                        if (first < 0) first = x;
                        last = x;
                    }
            return std::make_pair(first, last);
        };
        const auto got = extent(img);
        const auto want = extent(ref);
        // Without this check two images with no text at all would agree at -1.
        QVERIFY(want.first > 0);
        QVERIFY2(std::abs(got.first - want.first) <= 1 && std::abs(got.second - want.second) <= 1,
                 qPrintable(QStringLiteral("label spans %1..%2, \"%3\" spans %4..%5")
                                .arg(got.first)
                                .arg(got.second)
                                .arg(label)
                                .arg(want.first)
                                .arg(want.second)));
    }

    // Row 11 is inside the area a bar would take, so a track drawn for an empty role would show up
    // here.
    void progress_cell_without_job_paints_plainly() {
        const QImage img = paint_cell(QVariant());
        for (int x = 10; x < 140; x += 10)
            QVERIFY2(!same_colour(img.pixelColor(x, 11), QColor(SURFACE_2)), "no track without a job");
    }

    void graph_grid_data() {
        QTest::addColumn<int>("n");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("rows");
        QTest::newRow("3 segments: one row of 3") << 3 << 3 << 1;
        QTest::newRow("8 segments: one row of 8") << 8 << 8 << 1;
        // The ninth segment opens a second row, but the cells keep the width of eight columns.
        QTest::newRow("9 segments: two rows of 8") << 9 << 8 << 2;
        QTest::newRow("64 segments: 8 by 8") << 64 << 8 << 8;
    }

    void graph_grid() {
        QFETCH(int, n);
        QFETCH(int, columns);
        QFETCH(int, rows);
        std::vector<Segment> segments;
        for (int i = 0; i < n; ++i) segments.push_back(seg(i * 100, i * 100 + 99, 100));  // all complete
        const QSize size(420, 400);
        const QImage img = paint_graph(segments, 0.0, size);

        // This corner is in the 10 px margin. It must have the background colour and not the
        // canvas, so the widget has to paint its own ground.
        QVERIFY(same_colour(img.pixelColor(3, 3), QColor(BG)));
        const double aw = size.width() - 20.0, ah = size.height() - 20.0, gap = 6.0;
        // For 9 segments a cell is (400 - 42) / 8 = 44.75 wide and (380 - 6) / 2 = 187 high. Cell
        // 8, the first of the second row, then has its centre at (32, 296).
        const double cw = (aw - gap * (columns - 1)) / columns, ch = (ah - gap * (rows - 1)) / rows;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                const int i = r * columns + c;
                const QPoint centre(int(10 + c * (cw + gap) + cw / 2), int(10 + r * (ch + gap) + ch / 2));
                // Places after the last segment stay background: with 9 segments these are 9 to
                // 15.
                const QColor expect = i < n ? QColor(GREEN) : QColor(BG);
                QVERIFY2(same_colour(img.pixelColor(centre), expect),
                         qPrintable(QStringLiteral("cell %1 at (%2,%3) is %4")
                                        .arg(i)
                                        .arg(centre.x())
                                        .arg(centre.y())
                                        .arg(img.pixelColor(centre).name())));
                // Looked at only between two cells that exist in the same row. With 44.75 px cells
                // the first gap runs from 54.75 to 60.75 and is probed at x 57.
                if (c + 1 < columns && i + 1 < n) {  // the gap to the right neighbour
                    const QPoint g(int(10 + c * (cw + gap) + cw + gap / 2), centre.y());
                    QVERIFY2(same_colour(img.pixelColor(g), QColor(BG)), "gap between cells");
                }
            }
        // Nothing below the last row.
        QVERIFY(same_colour(img.pixelColor(size.width() / 2, size.height() - 4), QColor(BG)));
    }

    void graph_cell_fill_data() {
        QTest::addColumn<Segment>("segment");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<QString>("colour");
        // The range 0 to 1048575 holds 1048576 bytes, so 524288 is exactly half.
        QTest::newRow("half done") << seg(0, 1048575, 524288) << 0.5 << ACCENT;
        QTest::newRow("exactly done") << seg(0, 1048575, 1048576) << 1.0 << GREEN;
        QTest::newRow("more than done") << seg(0, 1048575, 5000000) << 1.0 << GREEN;
        QTest::newRow("negative done") << seg(0, 1048575, -10) << 0.0 << ACCENT;
        // The fraction is taken of the segment's own length, 1000 bytes here, wherever the segment
        // starts.
        QTest::newRow("a quarter") << seg(1000, 1999, 250) << 0.25 << ACCENT;
        QTest::newRow("nothing written") << Segment{} << 0.0 << ACCENT;
    }

    void graph_cell_fill() {
        QFETCH(Segment, segment);
        QFETCH(double, fraction);
        QFETCH(QString, colour);
        const QSize size(220, 220);  // one cell: the area 10..210 both ways
        const QImage img = paint_graph({segment}, 0.0, size);
        const int x = 110;
        for (int y = 16; y < 205; ++y) {
            // A cell fills from the bottom up. A quarter starts at 10 + 200 * 0.75 = 160, so rows
            // from 162 down must be filled and rows up to 158 must be track; the three rows around
            // the edge are not checked.
            const double filled_from = 10 + 200 * (1.0 - fraction);
            const QColor c = img.pixelColor(x, y);
            if (y > filled_from + 1)
                QVERIFY2(same_colour(c, QColor(colour)), qPrintable(QStringLiteral("y=%1 is %2").arg(y).arg(c.name())));
            else if (y < filled_from - 1)
                QVERIFY2(same_colour(c, QColor(SURFACE_2)),
                         qPrintable(QStringLiteral("y=%1 is %2").arg(y).arg(c.name())));
        }
    }

    void graph_without_segments_draws_one_bar_data() {
        QTest::addColumn<double>("fallback");
        QTest::addColumn<double>("percent");
        QTest::newRow("37.5") << 37.5 << 37.5;
        QTest::newRow("above 100 fills all") << 150.0 << 100.0;
        QTest::newRow("zero") << 0.0 << 0.0;
        QTest::newRow("negative") << -3.0 << 0.0;
    }

    void graph_without_segments_draws_one_bar() {
        QFETCH(double, fallback);
        QFETCH(double, percent);
        const QImage img = paint_graph({}, fallback);  // 420 x 150: area x 10..410, centre y 75
        const int y = 75;
        // An 18 px bar centred on 75 spans 66 to 84, so rows 63 and 87 are just outside it.
        QVERIFY2(same_colour(img.pixelColor(200, 75 - 12), QColor(BG)), "the bar is 18 px high");
        QVERIFY2(same_colour(img.pixelColor(200, 75 + 12), QColor(BG)), "the bar is 18 px high");
        // For 37.5 percent the fill ends at 10 + 150 = 160: x up to 157 is checked as fill and x
        // from 163 as track.
        const double end = 10 + 400 * percent / 100.0;
        for (int x = 16; x < 404; ++x) {
            const QColor c = img.pixelColor(x, y);
            if (x < end - 2)
                QVERIFY2(same_colour(c, QColor(ACCENT)), qPrintable(QString::number(x)));
            else if (x > end + 2)
                QVERIFY2(same_colour(c, QColor(SURFACE_2)), qPrintable(QString::number(x)));
        }
    }

    void graph_keeps_what_it_was_given() {
        SegmentGraph g;
        QVERIFY(g.minimumHeight() >= 96);
        g.update_data({seg(0, 9, 5)}, 12.5);
        QCOMPARE(g.segments().size(), 1);
        QCOMPARE(g.fallback_progress(), 12.5);
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated moc code is included
// after it.
TOLV_UI_TEST_MAIN(PaintingTest)
#include "painting_test.moc"
