#include "ui/theme.h"

#include <QApplication>
#include <QImageReader>
#include <QPalette>
#include <QStyleFactory>

namespace tolv {

namespace {

// Replaces each @NAME@ placeholder by the colour's value.
QString fill_colours(QString sheet) {
    static const std::pair<const char*, const char*> COLOURS[] = {
        {"@BG@", BG},
        {"@SURFACE_2@", SURFACE_2},
        {"@SURFACE@", SURFACE},
        {"@BORDER@", BORDER},
        {"@TEXT_DIM@", TEXT_DIM},
        {"@TEXT@", TEXT},
        {"@ACCENT_DK@", ACCENT_DK},
        {"@ACCENT@", ACCENT},
        {"@GREEN@", GREEN},
        {"@RED@", RED},
        {"@AMBER@", AMBER},
    };
    for (const auto& [name, value] : COLOURS) sheet.replace(QLatin1String(name), QLatin1String(value));
    // The images are drawn from their SVGs where the Svg image plugin is there, and from PNG
    // copies at twice their size (made from the same SVGs) where it is not.
    const bool svg = QImageReader::supportedImageFormats().contains("svg");
    sheet.replace(QLatin1String("@IMG@"), svg ? QLatin1String("svg") : QLatin1String("png"));
    return sheet;
}

}  // namespace

// Beyond the rules for each widget kind, the sheet keeps the toolbar's overflow button (shown
// when the window is too narrow for every item; the tool-button padding would leave its icon no
// room, and Fusion's dark icon would not show on the toolbar) usable, keeps the table-cell
// padding out of the date editor's calendar pop-up (whose narrow day cells it would shrink to
// "…"), gives the date editor's
// calendar button the
// combo box's look (Fusion's own button would cut the rounded corner), draws the drop-down
// arrows and the spin-box arrows that styled buttons otherwise lose (images in TEXT_DIM and
// BORDER, see ui/theme/), and dims the text of disabled inputs, check boxes and labels (the
// red and amber message labels too, which is why their colours are set here rather than on
// each label: a label's own sheet would win over this one) and of the status bar's labels,
// which the rule for every widget would otherwise keep at full brightness.
QString style_sheet() {
    static const QString sheet = fill_colours(QStringLiteral(R"(
* { font-family: 'Segoe UI', 'Inter', sans-serif; font-size: 13px; color: @TEXT@; }
QMainWindow, QDialog { background: @BG@; }

QToolBar { background: @SURFACE@; border: none; border-bottom: 1px solid @BORDER@; padding: 6px 8px; spacing: 4px; }
QToolButton { background: transparent; border: 1px solid transparent; border-radius: 8px; padding: 7px 12px; color: @TEXT@; }
QToolButton:hover { background: @SURFACE_2@; border-color: @BORDER@; }
QToolButton:pressed { background: @ACCENT_DK@; }
QToolButton:disabled { color: @TEXT_DIM@; }
/* The main toolbar holds eleven buttons and the search box: narrower gaps there let all of them
   fit a window only a little wider than the minimum. */
QToolBar { spacing: 2px; padding: 6px 4px; }
QToolBar QToolButton { padding: 7px 8px; }
QToolButton#qt_toolbar_ext_button { padding: 0px; qproperty-icon: url(:/tolv/theme/toolbar_more.@IMG@); }

QListWidget#Sidebar { background: @SURFACE@; border: none; border-right: 1px solid @BORDER@; padding: 8px 6px; outline: none; }
QListWidget#Sidebar::item { padding: 9px 12px; border-radius: 8px; margin-top: 2px; margin-bottom: 2px; color: @TEXT_DIM@; }
QListWidget#Sidebar::item:selected { background: @ACCENT@; color: white; }
QListWidget#Sidebar::item:hover:!selected { background: @SURFACE_2@; color: @TEXT@; }

QTableView { background: @BG@; alternate-background-color: @SURFACE@; border: none; gridline-color: transparent; selection-background-color: @ACCENT@; selection-color: white; outline: none; }
QTableView::item { padding: 6px 8px; border: none; }
QCalendarWidget QTableView::item { padding: 0px; }
QHeaderView::section { background: @SURFACE@; color: @TEXT_DIM@; padding: 8px 10px; border: none; border-bottom: 1px solid @BORDER@; font-weight: 600; }
QTableCornerButton::section { background: @SURFACE@; border: none; }

QLineEdit, QComboBox, QSpinBox, QDateTimeEdit { background: @SURFACE_2@; border: 1px solid @BORDER@; border-radius: 8px; padding: 7px 10px; selection-background-color: @ACCENT@; }
QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDateTimeEdit:focus { border-color: @ACCENT@; }
QComboBox::drop-down { border: none; width: 22px; }
QComboBox QAbstractItemView { background: @SURFACE_2@; border: 1px solid @BORDER@; selection-background-color: @ACCENT@; outline: none; }
QDateTimeEdit::drop-down { border: none; width: 22px; }
QComboBox::down-arrow, QDateTimeEdit::down-arrow { image: url(:/tolv/theme/arrow_down.@IMG@); width: 10px; height: 6px; }
QComboBox::down-arrow:disabled, QDateTimeEdit::down-arrow:disabled { image: url(:/tolv/theme/arrow_down_disabled.@IMG@); }
QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled, QDateTimeEdit:disabled { color: @TEXT_DIM@; }
QSpinBox { padding-right: 28px; }
QSpinBox::up-button, QSpinBox::down-button { subcontrol-origin: border; width: 22px; border: none; border-radius: 4px; background: transparent; }
QSpinBox::up-button { subcontrol-position: top right; margin: 3px 3px 0px 0px; }
QSpinBox::down-button { subcontrol-position: bottom right; margin: 0px 3px 3px 0px; }
QSpinBox::up-button:hover, QSpinBox::down-button:hover { background: @BORDER@; }
QSpinBox::up-arrow { image: url(:/tolv/theme/arrow_up.@IMG@); width: 10px; height: 6px; }
QSpinBox::down-arrow { image: url(:/tolv/theme/arrow_down.@IMG@); width: 10px; height: 6px; }
QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off { image: url(:/tolv/theme/arrow_up_disabled.@IMG@); }
QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off { image: url(:/tolv/theme/arrow_down_disabled.@IMG@); }

QPushButton { background: @SURFACE_2@; border: 1px solid @BORDER@; border-radius: 8px; padding: 8px 16px; font-weight: 600; }
QPushButton:hover { background: @BORDER@; }
QPushButton:pressed { background: @ACCENT_DK@; }
QPushButton#Primary { background: @ACCENT@; border-color: @ACCENT@; color: white; }
QPushButton#Primary:hover { background: @ACCENT_DK@; }
QPushButton#Primary:disabled { background: @SURFACE@; border-color: @BORDER@; color: @TEXT_DIM@; }
QPushButton:disabled { color: @TEXT_DIM@; background: @SURFACE@; }

QStatusBar { background: @SURFACE@; border-top: 1px solid @BORDER@; color: @TEXT_DIM@; }
QStatusBar::item { border: none; }
QStatusBar QLabel { color: @TEXT_DIM@; }
QMenuBar { background: @SURFACE@; }
QMenuBar::item:selected { background: @SURFACE_2@; }
QMenu { background: @SURFACE_2@; border: 1px solid @BORDER@; padding: 4px; }
QMenu::item { padding: 6px 24px; border-radius: 6px; }
QMenu::item:selected { background: @ACCENT@; color: white; }
QMenu::item:disabled { color: @TEXT_DIM@; }
QMenu::item:disabled:selected { background: transparent; color: @TEXT_DIM@; }
QCheckBox { spacing: 8px; }
QCheckBox::indicator { width: 18px; height: 18px; border-radius: 5px; border: 1px solid @BORDER@; background: @SURFACE_2@; }
QCheckBox::indicator:checked { background: @ACCENT@; border-color: @ACCENT@; }
QCheckBox:disabled, QLabel:disabled { color: @TEXT_DIM@; }
QLabel#ErrorMessage { color: @RED@; }
QLabel#WarningMessage { color: @AMBER@; }
QLabel#ErrorMessage:disabled, QLabel#WarningMessage:disabled { color: @TEXT_DIM@; }
QCheckBox::indicator:disabled { background: @SURFACE@; }
QCheckBox::indicator:checked:disabled { background: @BORDER@; border-color: @BORDER@; }
QScrollBar:vertical { background: transparent; width: 12px; margin: 2px; }
QScrollBar::handle:vertical { background: @BORDER@; border-radius: 6px; min-height: 30px; }
QScrollBar::handle:vertical:hover { background: @TEXT_DIM@; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0px; }
QScrollBar:horizontal { background: transparent; height: 12px; margin: 2px; }
QScrollBar::handle:horizontal { background: @BORDER@; border-radius: 6px; min-width: 30px; }
QToolTip { background: @SURFACE_2@; color: @TEXT@; border: 1px solid @BORDER@; padding: 4px 8px; }
/* The balloon Qt draws for a tray message where no notification service runs paints itself
   pale yellow whatever the theme: its text stays dark on it. */
QBalloonTip QLabel { color: @BG@; }
)"));
    return sheet;
}

void apply_theme(QApplication& app) {
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);

    QPalette pal;
    const QColor white(Qt::white);
    const std::pair<QPalette::ColorRole, QColor> ROLES[] = {
        {QPalette::Window, QColor(BG)},        {QPalette::WindowText, QColor(TEXT)},
        {QPalette::Base, QColor(BG)},          {QPalette::AlternateBase, QColor(SURFACE)},
        {QPalette::Text, QColor(TEXT)},        {QPalette::Button, QColor(SURFACE_2)},
        {QPalette::ButtonText, QColor(TEXT)},  {QPalette::Highlight, QColor(ACCENT)},
        {QPalette::HighlightedText, white},    {QPalette::ToolTipBase, QColor(SURFACE_2)},
        {QPalette::ToolTipText, QColor(TEXT)},
    };
    for (const auto& [role, colour] : ROLES) pal.setColor(QPalette::All, role, colour);
    app.setPalette(pal);

    app.setStyleSheet(style_sheet());
}

}  // namespace tolv
