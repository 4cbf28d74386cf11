/*
 * Shows the stored settings in one scrolling form and writes them back together when the user
 * saves. The constructor fills the widgets from the settings, connects the change signals and then
 * runs the three state checks once by hand. Those checks hide or show the two message rows, dim
 * dependent options, block Save on a bad speed limit and refit the form's height. Edits live only
 * in the widgets until accept() collects them, so Cancel drops them.
 */
#include "ui/settings_dialog.h"

#include <algorithm>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>

#include "core/app_info.h"
#include "core/config.h"
#include "core/fsutil.h"
#include "core/helpers.h"
#include "maintenance/autostart.h"
#include "media/cookies.h"
#include "platform/run_key.h"
#include "ui/theme.h"

namespace tolv {

namespace {

// The cookie-browser choice: item label and stored value.
const std::pair<const char*, const char*> BROWSER_CHOICES[] = {
    {"Off", ""},          {"Auto-detect", "auto"}, {"Edge", "edge"},
    {"Chrome", "chrome"}, {"Brave", "brave"},      {"Firefox", "firefox"},
};

// Clamps while the value is still a long long, because narrowing first could turn a huge stored
// number into an unrelated int. With a range of 1 to 20, a stored 5000000000 shows as 20 and a
// stored 0 as 1.
QSpinBox* spin(QWidget* parent, int low, int high, long long value) {
    auto* s = new QSpinBox(parent);
    s->setRange(low, high);
    s->setValue(static_cast<int>(std::clamp<long long>(value, low, high)));
    return s;
}

// The row has no parent yet; the form takes it over in addRow(). The stretch of 1 gives spare
// width to the edit, and the button keeps its natural size.
QHBoxLayout* edit_with_button(QLineEdit* edit, QPushButton* button) {
    auto* row = new QHBoxLayout;
    row->addWidget(edit, 1);
    row->addWidget(button);
    return row;
}

}  // namespace

// The span counts the first port too, hence the minus 1: a span of 3 covers the base, base + 1 and
// base + 2.
QString SettingsDialog::port_warning_text() {
    return QStringLiteral("The browser extension looks only on ports %1\u2013%2 and will not find Tolvane on this one.")
        .arg(INTEGRATION_PORT_BASE)
        .arg(INTEGRATION_PORT_BASE + INTEGRATION_PORT_SPAN - 1);
}

// The box starts as a child of the dialog and moves under the scrolled body once the form becomes
// that widget's layout. Its state is set before any signal is connected, so filling the form
// triggers no slot.
QCheckBox* SettingsDialog::_check(const QString& text, bool checked, const QString& tip) {
    auto* box = new QCheckBox(text, this);
    box->setChecked(checked);
    if (!tip.isEmpty()) box->setToolTip(tip);
    return box;
}

SettingsDialog::SettingsDialog(Settings& settings, QWidget* parent) : QDialog(parent), settings_(settings) {
    setWindowTitle(QStringLiteral("Options"));
    setMinimumWidth(520);

    auto* title = new QLabel(QStringLiteral("Options"), this);
    title->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: 700;"));

    // 1 Default folder
    folder_ = new QLineEdit(QDir::toNativeSeparators(settings_.get<Key::download_dir>()), this);
    folder_browse_ = new QPushButton(QStringLiteral("Browse\u2026"), this);
    connect(folder_browse_, &QPushButton::clicked, this, &SettingsDialog::_browse_folder);

    // 2, 3 spin boxes (a stored value outside the range shows clamped, and is saved so)
    max_concurrent_ = spin(this, 1, 20, settings_.get<Key::max_concurrent>());
    connections_ = spin(this, 1, 32, settings_.get<Key::connections>());
    per_server_ = spin(this, 1, 32, settings_.get<Key::connections_per_server>());
    per_server_->setToolTip(QStringLiteral("All running downloads from one server together open at most this many "
                                           "connections to it"));

    // 4 Speed limit
    speed_limit_ = new QLineEdit(settings_.get<Key::speed_limit>(), this);
    speed_limit_->setPlaceholderText(QStringLiteral("e.g. 2 MB/s \u2014 empty = unlimited"));
    speed_limit_error_ = new QLabel(
        QStringLiteral("This is not a speed. Write it like 2 MB/s or 500 KB, or leave it empty for no limit."), this);
    speed_limit_error_->setWordWrap(true);
    speed_limit_error_->setObjectName(QLatin1String(ERROR_OBJECT_NAME));
    // Connected after the stored text is in place, so that text is not checked here; the call at
    // the end of the constructor does it.
    connect(speed_limit_, &QLineEdit::textChanged, this, &SettingsDialog::_check_speed_limit);

    // 5 Cookies file
    cookies_file_ = new QLineEdit(settings_.get<Key::cookies_file>(), this);
    cookies_file_->setPlaceholderText(QStringLiteral("optional cookies.txt \u2014 unlocks login / anti-bot sites"));
    cookies_browse_ = new QPushButton(QStringLiteral("Browse\u2026"), this);
    connect(cookies_browse_, &QPushButton::clicked, this, &SettingsDialog::_browse_cookies_file);
    const QString cookies_tip = QStringLiteral(
        "Export with a 'Get cookies.txt LOCALLY' browser extension. Lets the app download from YouTube / "
        "Dailymotion / Cloudflare sites that demand a login or a verified browser session.");
    cookies_file_->setToolTip(cookies_tip);
    cookies_browse_->setToolTip(cookies_tip);

    // 6 Cookies from browser. A stored browser the downloader reads but the list does not offer
    // (chromium, vivaldi, opera) gets an item of its own, so saving other changes keeps it.
    cookies_browser_ = new QComboBox(this);
    // The combo box and browser_values_ grow in step, so an item's index is also the index of its
    // stored value. accept() relies on this: an item added to one list alone would make it save
    // the wrong browser.
    for (const auto& [label, value] : BROWSER_CHOICES) {
        cookies_browser_->addItem(QString::fromUtf8(label));
        browser_values_ << QString::fromUtf8(value);
    }
    // Trimming and lower-casing let a hand-edited " Edge " match "edge", at index 2. An empty
    // value matches the first entry, Off.
    const QString stored_browser = settings_.get<Key::cookies_from_browser>().trimmed().toLower();
    int browser_index = static_cast<int>(browser_values_.indexOf(stored_browser));
    if (browser_index < 0) {
        // The extra item lands behind the six fixed ones, at index 6, with its first letter raised
        // for display: "vivaldi" shows as "Vivaldi" while the plain key is what gets saved.
        for (const auto& [key, folder] : SUPPORTED()) {
            if (key != stored_browser) continue;
            cookies_browser_->addItem(key.left(1).toUpper() + key.mid(1));
            browser_values_ << key;
            browser_index = static_cast<int>(browser_values_.size()) - 1;
        }
    }
    // A name found in neither list leaves the index at -1 and shows as Off; saving then replaces
    // the stored name with an empty one.
    cookies_browser_->setCurrentIndex(std::max(browser_index, 0));
    cookies_browser_->setToolTip(QStringLiteral(
        "Let yt-dlp read your browser's cookies directly, as a fallback when no cookies.txt or extension "
        "session is available. Used only on sites that need a login (never for YouTube)."));

    // 7 to 19 check boxes
    clipboard_ =
        _check(QStringLiteral("Monitor clipboard for direct file links"), settings_.get<Key::clipboard_monitor>(),
               QStringLiteral("Pops the download box when you copy a direct file link (\u2026/movie.mp4). "
                              "Ordinary web pages are ignored."));
    download_box_ = _check(QStringLiteral("Show the download box before starting (Qorm-style)"),
                           settings_.get<Key::show_download_box>(),
                           QStringLiteral("Confirm save location, name and category before a download starts. "
                                          "Turn off to start immediately."));
    categorize_ = _check(QStringLiteral("Sort finished files into category folders"),
                         settings_.get<Key::categorize_into_folders>());
    tray_ = _check(QStringLiteral("Minimize / close to system tray"), settings_.get<Key::minimize_to_tray>());
    // Windows starts the program at log-on; elsewhere the desktop session does, at log-in.
    auto_start_ =
        _check(platform::IS_WINDOWS ? QStringLiteral("Start with Windows") : QStringLiteral("Start when I log in"),
               settings_.get<Key::auto_start>());
    start_minimized_ =
        _check(platform::IS_WINDOWS ? QStringLiteral("When started with Windows, go straight to the tray")
                                    : QStringLiteral("When started at log-in, go straight to the tray"),
               settings_.get<Key::start_minimized>());
    notify_ = _check(QStringLiteral("Show desktop notifications"), settings_.get<Key::notify_on_complete>());
    auto_resume_ =
        _check(QStringLiteral("Resume unfinished downloads on startup"), settings_.get<Key::auto_resume_on_start>());
    verify_tls_ = _check(QStringLiteral("Verify TLS certificates"), settings_.get<Key::verify_tls>());
    aria2_ = _check(QStringLiteral("Use aria2 for faster downloads (if installed)"), settings_.get<Key::use_aria2>(),
                    QStringLiteral("Routes yt-dlp through aria2c. Faster, but live per-download progress is limited "
                                   "while it runs."));
    app_updates_ =
        _check(QStringLiteral("Automatically check for app updates"), settings_.get<Key::auto_check_updates>());
    ytdlp_updates_ =
        _check(QStringLiteral("Keep yt-dlp up to date automatically"), settings_.get<Key::auto_update_ytdlp>(),
               QStringLiteral("Refreshes the engine that reads video sites, once a day in the background, "
                              "so sites keep working between app updates."));
    isolate_ = _check(QStringLiteral("Run downloads in a crash-proof process"), settings_.get<Key::isolate_downloads>(),
                      QStringLiteral("Downloads run in a separate process, so a rare low-level crash on a hostile page "
                                     "can't take the whole app down. Recommended."));

    // 20 to 23 browser extension
    auto* divider = new QLabel(QStringLiteral("BROWSER EXTENSION"), this);
    divider->setStyleSheet(QStringLiteral("color: #9aa3b2; font-weight: 700; font-size: 11px; margin-top: 6px;"));
    bridge_ = _check(QStringLiteral("Enable browser-extension bridge"), settings_.get<Key::integration_enabled>());
    port_ = spin(this, 1024, 65535, settings_.get<Key::integration_port>());
    // The range stays open, but a port the extension never tries cuts the browser off: say so.
    port_warning_ = new QLabel(port_warning_text(), this);
    port_warning_->setWordWrap(true);
    port_warning_->setObjectName(QLatin1String(WARNING_OBJECT_NAME));
    connect(port_, &QSpinBox::valueChanged, this, &SettingsDialog::_update_port_warning);

    // Options that apply only with another one on are dimmed while it is off (their values
    // are kept and saved as they are).
    connect(auto_start_, &QCheckBox::toggled, this, &SettingsDialog::_update_dependent_options);
    connect(bridge_, &QCheckBox::toggled, this, &SettingsDialog::_update_dependent_options);

    // The token is for display and copying: the field is read-only and accept() does not write it
    // back. Putting the cursor at 0 shows the start of the text when it is wider than the field.
    token_ = new QLineEdit(settings_.ensure_token(), this);
    token_->setReadOnly(true);
    token_->setCursorPosition(0);

    // Built without a parent on purpose of order: body->setLayout() below takes ownership and
    // moves the widgets of the rows under the scrolled body.
    auto* form = new QFormLayout;
    form->setVerticalSpacing(10);
    form->addRow(QStringLiteral("Default folder"), edit_with_button(folder_, folder_browse_));
    form->addRow(QStringLiteral("Max simultaneous downloads"), max_concurrent_);
    form->addRow(QStringLiteral("Connections per download"), connections_);
    form->addRow(QStringLiteral("Connections per server"), per_server_);
    form->addRow(QStringLiteral("Speed limit"), speed_limit_);
    form->addRow(speed_limit_error_);  // right under the field, shown only while it applies
    form->addRow(QStringLiteral("Cookies file"), edit_with_button(cookies_file_, cookies_browse_));
    form->addRow(QStringLiteral("Cookies from browser"), cookies_browser_);
    // The order here is the order on screen. A new option needs a place in this list, in the tab
    // order further down and in the update in accept(), or it will be missing from the form, out
    // of Tab sequence or never saved.
    for (QCheckBox* box : {clipboard_, download_box_, categorize_, tray_, auto_start_, start_minimized_, notify_,
                           auto_resume_, verify_tls_, aria2_, app_updates_, ytdlp_updates_, isolate_})
        form->addRow(box);
    form->addRow(divider);
    form->addRow(bridge_);
    form->addRow(QStringLiteral("Bridge port"), port_);
    form->addRow(port_warning_);  // right under the spin box, shown only when it applies
    // Kept for later calls: the checks use it to find the port's label and to show or hide the
    // message rows.
    form_ = form;
    form->addRow(QStringLiteral("Pairing token"), token_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    save_ = buttons->button(QDialogButtonBox::Save);
    save_->setObjectName(QLatin1String(PRIMARY_OBJECT_NAME));
    // The box may have styled its buttons already: style them again under the new name.
    save_->style()->unpolish(save_);
    save_->style()->polish(save_);
    for (QAbstractButton* b : buttons->buttons()) b->setIcon(QIcon());  // text-only, as everywhere
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);

    // The form scrolls when the screen is too short for it (a 768-pixel laptop screen).
    auto* body = new QWidget;
    body->setLayout(form);
    form->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setWidget(body);
    // Lets the form follow the width of the viewport. With sideways scrolling off, anything wider
    // would be cut, so _fit_to_screen() reserves enough width for the form and the vertical bar.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Keeps the scroll area itself from being a stop between the fields when the user moves with
    // Tab.
    scroll_->setFocusPolicy(Qt::NoFocus);

    // The order of these three items matters beyond looks: _fit_to_screen() reads item 0 as the
    // title and item 2 as the buttons when it works out the height left for the form.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(14);
    layout->addWidget(title);
    layout->addWidget(scroll_, 1);
    layout->addWidget(buttons);

    // Tab goes down the form, then to the buttons (moving the rows into the scroll area
    // would otherwise put the buttons first).
    const QList<QWidget*> order{folder_,         folder_browse_,
                                max_concurrent_, connections_,
                                per_server_,     speed_limit_,
                                cookies_file_,
                                cookies_browse_, cookies_browser_,
                                clipboard_,      download_box_,
                                categorize_,     tray_,
                                auto_start_,     start_minimized_,
                                notify_,         auto_resume_,
                                verify_tls_,     aria2_,
                                app_updates_,    ytdlp_updates_,
                                isolate_,        bridge_,
                                port_,           token_,
                                save_,           buttons->button(QDialogButtonBox::Cancel)};
    // Each call links one neighbouring pair, so the chain follows the list. It has to run after
    // the widgets have reached their final parents, since setTabOrder() needs both in the same
    // window.
    for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
    folder_->setFocus();

    // The initial values were set before the signals were connected, so nothing has run these
    // checks yet. They need form_, save_, scroll_ and the finished outer layout, and so come last.
    // Both message rows start out visible, and the first two calls hide those that do not apply.
    _update_port_warning();
    _check_speed_limit();
    _update_dependent_options();
}

void SettingsDialog::_update_dependent_options() {
    start_minimized_->setEnabled(auto_start_->isChecked());
    const bool bridge = bridge_->isChecked();
    port_->setEnabled(bridge);
    // addRow() made this label from a string and no field holds it, so it is looked up through the
    // form. Without this the label would stay bright beside a dimmed port.
    if (QWidget* label = form_->labelForField(port_)) label->setEnabled(bridge);
    port_warning_->setEnabled(bridge);
}

// Sets the scroll area's minimum size so that the whole form shows when the screen has room and
// scrolls when it has not. It runs again whenever a message row may have appeared or gone, as that
// changes the height the form needs.
void SettingsDialog::_fit_to_screen() {
    QWidget* body = scroll_->widget();
    // Applies pending layout changes first, so that the size hints below already count a row that
    // was just shown or hidden.
    body->layout()->activate();
    // The bar's width is added even when no bar shows, so its appearance later does not cover the
    // right edge of the fields.
    const int bar = scroll_->verticalScrollBar()->sizeHint().width();
    const int width = std::max(body->sizeHint().width(), body->minimumSizeHint().width());
    scroll_->setMinimumWidth(width + bar);
    // The form's height at that width (the port warning wraps), capped so that the title, the
    // buttons and the window frame still fit on the screen.
    const int needed = body->hasHeightForWidth() ? body->heightForWidth(width) : body->sizeHint().height();
    QLayout* box = layout();
    const QMargins margins = box->contentsMargins();
    // Everything in the dialog except the form: the top and bottom margins, the two gaps between
    // the three items, the title and the buttons. With margins of 20 and 16 and gaps of 14 that is
    // 64 pixels plus the two heights.
    const int rest = margins.top() + margins.bottom() + 2 * box->spacing() + box->itemAt(0)->sizeHint().height() +
                     box->itemAt(2)->sizeHint().height();
    const QScreen* where = screen();
    // 80 pixels stay free for the window frame. With no screen known, the large number means no
    // cap in practice.
    const int avail = where ? where->availableGeometry().height() - 80 : 100000;
    // With 728 pixels free on the screen and 120 taken by the rest, a form needing 900 gets 728 -
    // 80 - 120 = 528 and scrolls; one needing 400 gets its 400. The floor of 120 also covers a
    // difference that turns out negative.
    scroll_->setMinimumHeight(std::max(120, std::min(needed, avail - rest)));
    // A dialog already on screen does not take a new minimum back down by itself, so it is resized
    // to fit the new hints. During construction this is skipped and showing the dialog sizes it.
    if (isVisible()) {
        layout()->activate();
        adjustSize();
    }
}

// Only warns: an unusual port can still be saved, unlike a speed limit that does not parse.
void SettingsDialog::_update_port_warning() {
    const bool warn = !is_integration_port(port_->value());
    form_->setRowVisible(port_warning_, warn);
    _fit_to_screen();  // make room for the text (or give it back)
}

// Runs on every change of the text and decides whether Save is enabled, which accept() reads again
// as its own condition. Text made only of blanks counts as empty.
void SettingsDialog::_check_speed_limit() {
    // Empty means no limit; any other text has to read as a speed before it can be saved.
    const QString text = speed_limit_->text().trimmed();
    const bool ok = text.isEmpty() || parse_speed(text).has_value();
    save_->setEnabled(ok);
    // The row is switched only when its state is the wrong one, so typing within a valid or an
    // invalid text does not refit the dialog at every key.
    if (form_->isRowVisible(speed_limit_error_) == ok) {
        form_->setRowVisible(speed_limit_error_, !ok);
        _fit_to_screen();  // make room for the text (or give it back)
    }
}

// The chooser returns an empty string when cancelled, and the typed text then stays. A chosen path
// is only put into the edit; accept() is what stores it and creates the folder.
void SettingsDialog::_browse_folder() {
    const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Choose folder"), folder_->text());
    if (!chosen.isEmpty()) folder_->setText(QDir::toNativeSeparators(chosen));
}

void SettingsDialog::_browse_cookies_file() {
    const QString chosen =
        QFileDialog::getOpenFileName(this, QStringLiteral("Choose cookies.txt"), cookies_file_->text(),
                                     QStringLiteral("Cookies (*.txt);;All files (*.*)"));
    if (!chosen.isEmpty()) cookies_file_->setText(chosen);
}

// Stores the options in a fixed order: the folder, all keys at once, the start at log-in, then the
// close. The start at log-in comes after the update because a failure there corrects the
// auto_start value that the update has just written. Returning early leaves the dialog open with
// nothing stored.
void SettingsDialog::accept() {
    if (!save_->isEnabled()) return;  // a speed limit that is not a speed is never stored
    // 1, 2. The folder (an empty edit keeps the stored one), created when missing; a folder that
    // cannot be made is stored all the same.
    QString folder = folder_->text().trimmed();
    if (folder.isEmpty()) folder = settings_.get<Key::download_dir>();
    make_dirs(folder);

    // 3. Every key in one update, so the file is written once.
    const int browser_index = cookies_browser_->currentIndex();
    // With no item selected the index is -1, and the empty string saved then means the same as
    // Off.
    const QString browser =
        browser_index >= 0 && browser_index < browser_values_.size() ? browser_values_[browser_index] : QString();
    const bool auto_start = auto_start_->isChecked();
    const bool start_minimized = start_minimized_->isChecked();
    // One tray box sets two keys, minimize_to_tray and close_to_tray. The form reads only the
    // first, so saving brings a differing close_to_tray into line with it. Dimmed options are read
    // like the others, so their values survive being switched off.
    settings_.update(SettingsChanges()
                         .set<Key::download_dir>(folder)
                         .set<Key::max_concurrent>(max_concurrent_->value())
                         .set<Key::connections>(connections_->value())
                         .set<Key::connections_per_server>(per_server_->value())
                         .set<Key::speed_limit>(speed_limit_->text().trimmed())
                         .set<Key::cookies_file>(cookies_file_->text().trimmed())
                         .set<Key::cookies_from_browser>(browser)
                         .set<Key::clipboard_monitor>(clipboard_->isChecked())
                         .set<Key::show_download_box>(download_box_->isChecked())
                         .set<Key::categorize_into_folders>(categorize_->isChecked())
                         .set<Key::minimize_to_tray>(tray_->isChecked())
                         .set<Key::close_to_tray>(tray_->isChecked())
                         .set<Key::auto_start>(auto_start)
                         .set<Key::start_minimized>(start_minimized)
                         .set<Key::notify_on_complete>(notify_->isChecked())
                         .set<Key::auto_resume_on_start>(auto_resume_->isChecked())
                         .set<Key::verify_tls>(verify_tls_->isChecked())
                         .set<Key::use_aria2>(aria2_->isChecked())
                         .set<Key::auto_check_updates>(app_updates_->isChecked())
                         .set<Key::auto_update_ytdlp>(ytdlp_updates_->isChecked())
                         .set<Key::isolate_downloads>(isolate_->isChecked())
                         .set<Key::integration_enabled>(bridge_->isChecked())
                         .set<Key::integration_port>(port_->value()));

    // 4. The start at log-in. When it cannot be changed the user hears of it, and `auto_start`
    // records what is really in place rather than what was asked for.
    if (!set_autostart(auto_start, start_minimized)) {
        // If the user asked for a start at log-in and none is in place, true was stored and
        // becomes false here; if removing it failed, false becomes true. When both agree there is
        // no second write.
        const bool in_place = is_autostart_enabled();
        if (in_place != auto_start) settings_.set<Key::auto_start>(in_place);
        // The message box blocks until it is dismissed. The dialog then closes as accepted all the
        // same, because the other options are already stored.
        QMessageBox::warning(
            this, QStringLiteral("Options"),
            QStringLiteral("Tolvane could not %1 %2.")
                    .arg(auto_start ? QStringLiteral("set itself to start") : QStringLiteral("stop starting"),
                         platform::IS_WINDOWS ? QStringLiteral("with Windows") : QStringLiteral("when you log in")) +
                QStringLiteral("\n\nThe other options were saved. The log file tells what went wrong."));
    }

    // 5. Accepted: the caller restarts or stops the bridge.
    QDialog::accept();
}

}  // namespace tolv
