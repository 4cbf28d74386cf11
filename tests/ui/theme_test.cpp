// The theme as it reaches real widgets: palette roles, push buttons (plain and primary, at rest
// and under the mouse), disabled tool buttons.

#include <cmath>

#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QVBoxLayout>
#include <QToolButton>

#include "ui_test_main.h"

using namespace tolv;
using tolv::uitest::same_colour;

namespace {

QImage render(QWidget& w) {
    w.ensurePolished();
    QImage img(w.size(), QImage::Format_ARGB32);
    img.fill(Qt::black);
    w.render(&img);
    return img;
}

// The colour a button face shows away from its text: a point just inside its left edge.
QColor face(QWidget& w) {
    return render(w).pixelColor(6, w.height() / 2);
}

// The colour of the strongest text pixel: the one farthest from the face colour.
QColor text_colour(QWidget& w) {
    const QImage img = render(w);
    const QColor bg = img.pixelColor(4, w.height() / 2);
    QColor best = bg;
    int best_d = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 8; x < img.width() - 8; ++x) {
            const QColor c = img.pixelColor(x, y);
            const int d =
                std::abs(c.red() - bg.red()) + std::abs(c.green() - bg.green()) + std::abs(c.blue() - bg.blue());
            if (d > best_d) {
                best_d = d;
                best = c;
            }
        }
    return best;
}

}  // namespace

// Qt's tray-message balloon (drawn where no notification service runs) as Qt builds it: a
// tool-tip window that sets its own pale yellow and black in its palette and holds a bold
// title label and a message label. The style sheet singles it out by this class name.
class QBalloonTip : public QWidget {
    Q_OBJECT
  public:
    QBalloonTip() : QWidget(nullptr, Qt::ToolTip) {
        auto* title = new QLabel(QStringLiteral("Download complete"), this);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        title->setIndent(12);
        auto* message = new QLabel(QStringLiteral("ubuntu-24.04-desktop-amd64.iso"), this);
        message->setIndent(12);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(title);
        layout->addWidget(message);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, QColor(0xff, 0xff, 0xe1));
        pal.setColor(QPalette::WindowText, Qt::black);
        setPalette(pal);
        setAutoFillBackground(true);
    }
};

class ThemeTest : public QObject {
    Q_OBJECT
  private slots:
    void style_and_palette() {
        const QPalette pal = QApplication::palette();
        const std::pair<QPalette::ColorRole, QColor> want[] = {
            {QPalette::Window, QColor(BG)},         {QPalette::WindowText, QColor(TEXT)},
            {QPalette::Base, QColor(BG)},           {QPalette::AlternateBase, QColor(SURFACE)},
            {QPalette::Text, QColor(TEXT)},         {QPalette::Button, QColor(SURFACE_2)},
            {QPalette::ButtonText, QColor(TEXT)},   {QPalette::Highlight, QColor(ACCENT)},
            {QPalette::HighlightedText, Qt::white}, {QPalette::ToolTipBase, QColor(SURFACE_2)},
            {QPalette::ToolTipText, QColor(TEXT)},
        };
        for (const auto& [role, colour] : want)
            for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
                QCOMPARE(pal.color(group, role), colour);
        // Every colour of the sheet is one of the named constants (or white / transparent).
        QVERIFY(!style_sheet().contains(QLatin1Char('@')));
        QVERIFY(style_sheet().contains(QStringLiteral("QPushButton#Primary")));
        QVERIFY(style_sheet().contains(QStringLiteral("QListWidget#Sidebar")));
    }

    void push_buttons_data() {
        QTest::addColumn<bool>("primary");
        QTest::addColumn<bool>("hover");
        QTest::addColumn<QString>("colour");
        QTest::newRow("plain") << false << false << SURFACE_2;
        QTest::newRow("plain under the mouse") << false << true << BORDER;
        QTest::newRow("primary") << true << false << ACCENT;
        QTest::newRow("primary under the mouse") << true << true << ACCENT_DK;
    }

    void push_buttons() {
        QFETCH(bool, primary);
        QFETCH(bool, hover);
        QFETCH(QString, colour);
        QPushButton b(QStringLiteral("Download"));
        if (primary) b.setObjectName(QStringLiteral("Primary"));
        b.resize(140, 40);
        b.show();
        QVERIFY(QTest::qWaitForWindowExposed(&b));
        if (hover) {
            QTest::mouseMove(&b, QPoint(30, 12));
            QTest::mouseMove(&b, QPoint(20, 20));
            QTRY_VERIFY(b.underMouse());
        }
        const QColor got = face(b);
        QVERIFY2(same_colour(got, QColor(colour)), qPrintable(got.name()));
        if (primary) {
            const QColor t = text_colour(b);
            QVERIFY2(same_colour(t, Qt::white, 24), qPrintable(t.name()));
        }
    }

    void disabled_tool_button_text_is_dim() {
        QToolButton on, off;
        for (QToolButton* b : {&on, &off}) {
            b->setText(QStringLiteral("Resume Resume"));
            b->setToolButtonStyle(Qt::ToolButtonTextOnly);
            b->resize(160, 36);
        }
        off.setEnabled(false);
        const QColor dim = text_colour(off);
        const QColor normal = text_colour(on);
        QVERIFY2(same_colour(dim, QColor(TEXT_DIM), 24), qPrintable(dim.name()));
        QVERIFY2(same_colour(normal, QColor(TEXT), 24), qPrintable(normal.name()));
    }

    void disabled_menu_entries_are_dim() {
        // Each entry alone in a menu, so the brightest text pixel is that entry's.
        for (const bool enabled : {true, false}) {
            QMenu menu;
            QAction* a = menu.addAction(QStringLiteral("Open file location"));
            a->setEnabled(enabled);
            menu.resize(menu.sizeHint());
            const QColor t = text_colour(menu);
            const QColor want(enabled ? TEXT : TEXT_DIM);
            QVERIFY2(same_colour(t, want, 24), qPrintable(t.name() + (enabled ? " (enabled)" : " (disabled)")));
        }
    }

    void inputs_show_arrows_and_dim_when_disabled() {
        // Each input on a plain window (BG), so that its corners show what is around it.
        QWidget combo_window, when_window;
        auto* combo = new QComboBox(&combo_window);
        combo->addItems({QStringLiteral("auto"), QStringLiteral("http")});
        auto* when = new QDateTimeEdit(QDateTime(QDate(2026, 12, 21), QTime(1, 10)), &when_window);
        when->setCalendarPopup(true);
        when->setDisplayFormat(QStringLiteral("yyyy-MM-dd  HH:mm"));
        for (QWidget* w : {static_cast<QWidget*>(combo), static_cast<QWidget*>(when)}) {
            w->parentWidget()->resize(220, 36);
            w->resize(220, 36);
            const QImage img = render(*w->parentWidget());
            // The drop-down button (its right 22 px) shows an arrow in TEXT_DIM.
            bool arrow = false;
            for (int x = w->width() - 22; x < w->width() - 2; ++x)
                for (int y = 4; y < w->height() - 4; ++y)
                    arrow = arrow || same_colour(img.pixelColor(x, y), QColor(TEXT_DIM), 12);
            QVERIFY2(arrow, w->metaObject()->className());
            // Nothing darker than the window: no frame of Fusion's own drop-down button, which
            // would cut into the rounded border.
            const int floor = QColor(BG).red() + QColor(BG).green() + QColor(BG).blue() - 6;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) {
                    const QColor c = img.pixelColor(x, y);
                    if (c.red() + c.green() + c.blue() < floor)
                        QFAIL(qPrintable(QStringLiteral("%1: %2 at %3,%4")
                                             .arg(w->metaObject()->className(), c.name())
                                             .arg(x)
                                             .arg(y)));
                }
        }
        // A disabled editor shows its text dimmed, like every disabled control.
        when->setEnabled(false);
        const QColor dim = text_colour(*when);
        QVERIFY2(same_colour(dim, QColor(TEXT_DIM), 24), qPrintable(dim.name()));
        when->setEnabled(true);
        const QColor normal = text_colour(*when);
        QVERIFY2(same_colour(normal, QColor(TEXT), 24), qPrintable(normal.name()));
    }

    void spin_boxes_show_both_arrows() {
        QWidget window;
        window.resize(160, 36);
        auto* spin = new QSpinBox(&window);
        spin->setRange(1, 20);
        spin->setValue(5);
        spin->resize(160, 36);
        // An arrow in TEXT_DIM in the upper and in the lower half of the buttons' strip (the
        // right 28 px), where an unstyled-arrow spin box shows nothing but its background.
        const auto arrow_in = [&](int top, int bottom) {
            const QImage img = render(window);
            for (int x = spin->width() - 28; x < spin->width() - 2; ++x)
                for (int y = top; y < bottom; ++y)
                    if (same_colour(img.pixelColor(x, y), QColor(TEXT_DIM), 12)) return true;
            return false;
        };
        QVERIFY(arrow_in(2, spin->height() / 2));
        QVERIFY(arrow_in(spin->height() / 2, spin->height() - 2));
        // At the maximum the up arrow is dimmed to BORDER: no TEXT_DIM left above.
        spin->setValue(20);
        QVERIFY(!arrow_in(2, spin->height() / 2));
        QVERIFY(arrow_in(spin->height() / 2, spin->height() - 2));
    }

    void disabled_check_boxes_and_labels_are_dim() {
        QWidget window;
        auto* box = new QCheckBox(QStringLiteral("When started at log-in, go straight to the tray"), &window);
        auto* label = new QLabel(QStringLiteral("Bridge port"), &window);
        label->setIndent(12);  // clear of the left edge, where the background is read
        for (QWidget* w : {static_cast<QWidget*>(box), static_cast<QWidget*>(label)}) {
            w->resize(w->sizeHint());
            QVERIFY2(same_colour(text_colour(*w), QColor(TEXT), 24), w->metaObject()->className());
            w->setEnabled(false);
            const QColor dim = text_colour(*w);
            QVERIFY2(same_colour(dim, QColor(TEXT_DIM), 24), qPrintable(dim.name()));
        }
    }

    // The red and amber message labels keep their colour, and dim like any label when disabled
    // (the port warning while the bridge is off).
    void message_labels_dim_when_disabled() {
        for (const auto& [name, colour] : {std::pair{ERROR_OBJECT_NAME, RED}, std::pair{WARNING_OBJECT_NAME, AMBER}}) {
            QWidget window;
            auto* label = new QLabel(QStringLiteral("Browsers find the bridge only on ports 17865\u201317874"), &window);
            label->setObjectName(QLatin1String(name));
            label->setIndent(12);
            label->resize(label->sizeHint());
            const QColor bright = text_colour(*label);
            QVERIFY2(same_colour(bright, QColor(colour), 24), qPrintable(QLatin1String(name) + bright.name()));
            label->setEnabled(false);
            const QColor dim = text_colour(*label);
            QVERIFY2(same_colour(dim, QColor(TEXT_DIM), 24), qPrintable(QLatin1String(name) + dim.name()));
        }
    }

    void tray_message_balloon_is_readable() {
        QBalloonTip balloon;
        balloon.resize(320, 80);
        balloon.layout()->activate();
        const QImage img = render(balloon);
        const auto luminance = [](const QColor& c) {
            const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
        };
        for (QLabel* label : balloon.findChildren<QLabel*>()) {
            const QRect r = label->geometry();
            const QColor bg = img.pixelColor(r.left() + 2, r.center().y());
            // The text's strongest pixel: the one farthest from the background.
            QColor ink = bg;
            int farthest = -1;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left() + 12; x <= r.right(); ++x) {
                    const QColor c = img.pixelColor(x, y);
                    const int d = std::abs(c.red() - bg.red()) + std::abs(c.green() - bg.green()) +
                                  std::abs(c.blue() - bg.blue());
                    if (d > farthest) farthest = d, ink = c;
                }
            // WCAG contrast of the text on the balloon: 4.5 is the floor for body text.
            const double a = luminance(bg), b = luminance(ink);
            const double contrast = (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
            QVERIFY2(contrast >= 4.5,
                     qPrintable(QStringLiteral("%1 on %2: %3").arg(ink.name(), bg.name()).arg(contrast)));
        }
    }

    void status_bar_text_is_dim() {
        QStatusBar bar;
        auto* label = new QLabel(QStringLiteral("5 item(s)    \u2022    2 active"));
        bar.addPermanentWidget(label);
        bar.resize(400, 30);
        bar.ensurePolished();
        label->ensurePolished();
        label->resize(label->sizeHint());
        const QColor t = text_colour(*label);
        QVERIFY2(same_colour(t, QColor(TEXT_DIM), 24), qPrintable(t.name()));
    }

    void png_copies_show_what_their_svgs_draw() {
        // The PNG copies stand in where the Svg image plugin is missing (the Windows build);
        // each must still match its SVG, drawn at the same size.
        if (!QImageReader::supportedImageFormats().contains("svg")) QSKIP("no Svg image plugin to compare with");
        for (const char* name : {"arrow_down", "arrow_down_disabled", "arrow_up", "arrow_up_disabled", "toolbar_more"}) {
            const QString base = QStringLiteral(":/tolv/theme/%1").arg(QLatin1String(name));
            const QImage png = QImage(base + QStringLiteral(".png")).convertToFormat(QImage::Format_ARGB32);
            QVERIFY2(!png.isNull(), name);
            QImageReader svg_reader(base + QStringLiteral(".svg"));
            QCOMPARE(svg_reader.size() * 2, png.size());
            svg_reader.setScaledSize(png.size());
            const QImage svg = svg_reader.read().convertToFormat(QImage::Format_ARGB32);
            int differing = 0;
            for (int y = 0; y < png.height(); ++y)
                for (int x = 0; x < png.width(); ++x) {
                    const QColor a = png.pixelColor(x, y), b = svg.pixelColor(x, y);
                    if (std::abs(a.alpha() - b.alpha()) > 64 || (a.alpha() > 128 && !same_colour(a, b, 24)))
                        ++differing;
                }
            QVERIFY2(differing <= png.width() * png.height() / 20, name);
        }
    }

    void calendar_popup_days_are_not_elided() {
        QCalendarWidget cal;
        cal.setSelectedDate(QDate(2026, 12, 21));
        cal.adjustSize();
        cal.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cal));
        auto* view = cal.findChild<QTableView*>();
        QVERIFY(view);
        // Every cell (weekday names, week numbers, days) has room for its whole text.
        for (int r = 0; r < view->model()->rowCount(); ++r)
            for (int c = 0; c < view->model()->columnCount(); ++c) {
                const QModelIndex idx = view->model()->index(r, c);
                QStyleOptionViewItem opt;
                opt.rect = view->visualRect(idx);
                opt.text = idx.data().toString();
                opt.features = QStyleOptionViewItem::HasDisplay;
                opt.font = view->font();
                opt.fontMetrics = view->fontMetrics();
                opt.widget = view;
                const QRect text = view->style()->subElementRect(QStyle::SE_ItemViewItemText, &opt, view);
                QVERIFY2(text.width() >= view->fontMetrics().horizontalAdvance(opt.text),
                         qPrintable(QStringLiteral("\"%1\" in %2 px").arg(opt.text).arg(text.width())));
            }
    }
};

TOLV_UI_TEST_MAIN(ThemeTest)
#include "theme_test.moc"
