/*
 * Builds the main window and carries commands and news between its widgets, the download manager
 * and the browser bridge. A command collects the ids of the selected rows and hands them to the
 * manager one at a time; the manager's signals come back to refresh the status line and the
 * enabled commands. New downloads arrive from the user, the clipboard or the browser, and mostly
 * pass through one shared dialog. Construction order matters: the model comes before the toolbar
 * and table that connect to it, and the toolbar before the opening size is measured. Both ways of
 * ending the program meet in one shutdown that runs once.
 */
#include "ui/main_window.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSet>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTimer>
#include <QToolBar>

#include "core/app_info.h"
#include "core/categories.h"
#include "core/config.h"
#include "core/helpers.h"
#include "core/logging.h"
#include "integration/integration_server.h"
#include "manager/manager.h"
#include "ui/add_dialog.h"
#include "ui/details_dialog.h"
#include "ui/download_table_model.h"
#include "ui/progress_delegate.h"
#include "ui/settings_dialog.h"
#include "ui/theme.h"
#include "ui/update_controller.h"

namespace tolv {

namespace {

const QString SEP = QStringLiteral("    \u2022    ");

// A job with no filename yet is joined with an empty name, so open_file_selected checks the name
// before it asks for this path.
QString file_of(const Job& job) {
    return join_path(job.output_path, job.filename.value_or(QString()));
}

// Which selection commands a set of statuses offers.
struct Offer {
    // Each flag means that at least one selected job allows the command, so several can be true
    // together.
    bool resume = false, pause = false, stop = false, open = false;
};

// Merges what the single statuses allow, for the toolbar and the context menu alike. A selection
// of one paused and one completed job gives stop and open but not pause; an empty set leaves every
// flag false.
Offer offer_for(const QSet<Status>& s) {
    const bool running = s.contains(Status::DOWNLOADING) || s.contains(Status::MERGING);
    Offer o;
    for (Status st : s)
        if (is_resumable(st)) o.resume = true;
    // A queued job is not running yet but can still be held back, so it counts here and for stop.
    // A paused job can only be stopped.
    o.pause = running || s.contains(Status::QUEUED);
    o.stop = running || s.contains(Status::PAUSED) || s.contains(Status::QUEUED);
    o.open = s.contains(Status::COMPLETED);
    return o;
}

}  // namespace

MainWindow::MainWindow(DownloadManager& manager, Settings& settings, TrayPolicy tray_policy, QWidget* parent)
    : QMainWindow(parent), manager_(manager), settings_(settings) {
    // 1. Title, size, icon.
    setWindowTitle(QString::fromLatin1(APP_NAME));
    setMinimumSize(MIN_SIZE);
    const QString icon_file = icon_path();
    // The path can be empty or name a file that is not there; a standard arrow then stands in. The
    // tray icon and its messages use the same icon_, so it is set before _build_tray.
    icon_ = (!icon_file.isEmpty() && QFile::exists(icon_file)) ? QIcon(icon_file)
                                                               : style()->standardIcon(QStyle::SP_ArrowDown);
    setWindowIcon(icon_);

    // 2. Menus, toolbar, body, status bar, tray.
    model_ = new DownloadTableModel(manager_, this);
    // The controller reaches the window through these callbacks: one to end the program, one to
    // show a tray message. The third is left empty.
    updates_ =
        new UpdateController(this, settings_,
                             {[this] { _quit(); },
                              [this](const QString& t, const QString& m, int ms) { _show_tray_message(t, m, ms); },
                              {}});
    _build_menus();
    _build_toolbar();
    _build_body();
    _build_status_bar();
    _build_tray(tray_policy);
    _fit_to_screen();  // a screen smaller than the minimum lowers it
    resize(opening_size());

    // 3. A pairing token exists from the first start on.
    settings_.ensure_token();

    // 4. The browser bridge. A hand-over still queued when the program quits is dropped.
    server_ = new IntegrationServer(settings_, this);
    // With the window as context object, a request emitted on another thread is queued to the
    // window's thread. It can therefore arrive after the server was stopped, which is why
    // shut_down_ is tested on delivery.
    connect(server_, &IntegrationServer::add_requested, this, [this](const AddRequest& request) {
        if (!shut_down_) add_from_extension(request);
    });
    if (settings_.get<Key::integration_enabled>()) server_->start();
    connect(this, &MainWindow::bridge_settings_saved, this, [this](bool enabled) {
        if (enabled)
            server_->restart();
        else
            server_->stop();
    });
    // 5. The clipboard monitor.
    _clip_last.clear();
    // Connected whether or not monitoring is on: _on_clipboard reads the setting at each change,
    // so switching it needs no reconnecting.
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &MainWindow::_on_clipboard);

    // 5. The daily release check, 4 s from now when due.
    updates_->schedule_auto_check();

    // 6. Follow the manager.
    connect(&manager_, &DownloadManager::notify, this, &MainWindow::_notify);
    connect(&manager_, &DownloadManager::stats_changed, this, &MainWindow::_update_stats);
    connect(&manager_, &DownloadManager::job_updated, this, &MainWindow::_on_job_updated);
    // The item count follows additions and removals at once, not only the next tick.
    connect(&manager_, &DownloadManager::job_added, this, &MainWindow::_update_stats);
    connect(&manager_, &DownloadManager::job_removed, this, &MainWindow::_update_stats);
    // A reset drops the view's selection without a selection signal.
    connect(model_, &QAbstractItemModel::modelReset, this, &MainWindow::_update_actions);

    // 7. First state.
    _update_stats();
    // Nothing is selected yet and no signal has said so, so this call disables the commands that
    // need a selection.
    _update_actions();
}

MainWindow::~MainWindow() = default;

// The area free of taskbars and panels on the window's screen, or on the primary one if the window
// has none. Without any screen the rectangle is empty, which callers take as no limit.
QRect MainWindow::_room() const {
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// The frame's extra size is the outer size minus the inner one: 816x639 around 800x600 gives
// 16x39. An unframed window gives 0x0, and the constant is used instead.
QSize MainWindow::_frame_allowance() const {
    // Once the window manager has framed the window its frame is known; before that a title bar
    // and borders of a usual size are reserved.
    const QSize known = frameGeometry().size() - size();
    return known.width() > 0 || known.height() > 0 ? known : FRAME_ALLOWANCE;
}

QSize MainWindow::opening_size() const {
    // Wide enough for every toolbar item (nothing hidden behind the overflow button) and a bit
    // taller than the minimum, as far as the screen's free area allows with the window's frame
    // around it; the minimum gives way on a screen too small for it.
    toolbar_->ensurePolished();  // the style sheet's paddings count in the toolbar's size
    // The height is 720 unless the minimum is larger; the width is whichever is greater, the
    // minimum or the toolbar's full length.
    QSize want(std::max(MIN_SIZE.width(), toolbar_->sizeHint().width()), std::max(MIN_SIZE.height(), 720));
    const QRect room = _room();
    if (room.isEmpty()) return want;
    // The lower bound of 1x1 keeps the size valid even if the frame alone is larger than the room.
    // With 1366x728 free and a 16x39 frame this is 1350x689, so a wanted height of 720 becomes
    // 689.
    const QSize fits = (room.size() - _frame_allowance()).expandedTo(QSize(1, 1));
    return want.boundedTo(fits);
}

// Runs once during construction, with an estimated frame, and again shortly after the first show,
// when the real frame can be measured.
void MainWindow::_fit_to_screen() {
    const QRect room = _room();
    if (room.isEmpty()) return;
    const QSize fits = (room.size() - _frame_allowance()).expandedTo(QSize(1, 1));
    // Lowered before the resize below, because a window cannot be made smaller than its minimum.
    // It is worked out from MIN_SIZE each time, not from the current minimum, so an earlier
    // reduction is not carried along.
    setMinimumSize(MIN_SIZE.boundedTo(fits));
    // The window manager sets the size and place of a maximized or full-screen window, so only the
    // minimum is adjusted for it.
    if (isMaximized() || isFullScreen()) return;
    if (width() > fits.width() || height() > fits.height()) resize(size().boundedTo(fits));
    // Frame and all on the screen's free area.
    if (isVisible() && !room.contains(frameGeometry())) {
        const QRect frame = frameGeometry();
        // QRect::right() is left + width - 1, hence the + 1. In a room from 0 with width 1366, a
        // frame 816 wide may start at 550 at most, so an x of 700 becomes 550. If the frame is
        // wider than the room, the inner max makes both bounds room.left(): std::clamp needs its
        // upper bound not below the lower, and the window then lines up with the left edge.
        const int x = std::clamp(frame.x(), room.left(), std::max(room.left(), room.right() + 1 - frame.width()));
        const int y = std::clamp(frame.y(), room.top(), std::max(room.top(), room.bottom() + 1 - frame.height()));
        // move() places the outer frame of a top-level window, so the frame's coordinates can be
        // passed as they are.
        move(x, y);
    }
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Showing the window again from the tray also lands here; the flag keeps the fitting to the
    // first time, so a place the user chose later is left alone.
    if (fitted_once_) return;
    fitted_once_ = true;
    // The window manager frames the window after it is shown: fit again once it has.
    QTimer::singleShot(250, this, &MainWindow::_fit_to_screen);
}

// ---- construction ---------------------------------------------------------------------

void MainWindow::_build_menus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    // The lambda drops the bool that triggered() carries and calls add_url with its default text.
    file->addAction(QStringLiteral("Add URL\u2026"), this, [this] { add_url(); });
    file->addAction(QStringLiteral("Options\u2026"), this, &MainWindow::open_settings);
    file->addSeparator();
    act_quit_ = file->addAction(QStringLiteral("Quit"), this, &MainWindow::_quit);

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(QStringLiteral("Install browser extension\u2026"), this, &MainWindow::_install_extension);
    act_check_updates_ =
        help->addAction(QStringLiteral("Check for updates\u2026"), this, [this] { updates_->check_for_updates(true); });
    act_update_ytdlp_ =
        help->addAction(QStringLiteral("Update yt-dlp\u2026"), this, [this] { updates_->update_ytdlp_now(); });
    help->addAction(QStringLiteral("Open log folder"), this, &MainWindow::_open_log_folder);
    help->addSeparator();
    help->addAction(QStringLiteral("About"), this, &MainWindow::_about);
}

// Needs model_ already set, because the search box connects to it. The actions kept here are the
// ones _update_actions later enables and disables.
void MainWindow::_build_toolbar() {
    auto* bar = new QToolBar(this);
    toolbar_ = bar;
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    addToolBar(Qt::TopToolBarArea, bar);

    // Creates an action owned by the window, connects it and appends it to the bar, so the order
    // of the calls is the order on screen. An empty tip falls back to the text. The slot may be a
    // lambda or a MainWindow method, since the window is passed as receiver either way.
    auto make = [&](const QString& text, const QString& tip, auto slot) {
        auto* a = new QAction(text, this);
        a->setToolTip(tip.isEmpty() ? text : tip);
        connect(a, &QAction::triggered, this, slot);
        bar->addAction(a);
        return a;
    };

    act_add_ = make(QStringLiteral("\u2795  Add URL"), QStringLiteral("Add a new download"), [this] { add_url(); });
    bar->addSeparator();
    act_resume_ =
        make(QStringLiteral("\u25B6  Resume"), QStringLiteral("Resume selected"), &MainWindow::resume_selected);
    act_pause_ = make(QStringLiteral("\u23F8  Pause"), QStringLiteral("Pause selected"), &MainWindow::pause_selected);
    act_stop_ = make(QStringLiteral("\u23F9  Stop"), QStringLiteral("Stop selected"), &MainWindow::cancel_selected);
    act_open_ = make(QStringLiteral("\u25B6  Open"), QStringLiteral("Open the downloaded file"),
                     &MainWindow::open_file_selected);
    act_folder_ =
        make(QStringLiteral("\U0001F4C2  Folder"), QStringLiteral("Open file location"), &MainWindow::open_selected);
    act_details_ = make(QStringLiteral("\u2139  Details"), QStringLiteral("Show details"), &MainWindow::show_details);
    act_remove_ =
        make(QStringLiteral("\U0001F5D1  Remove"), QStringLiteral("Remove from list"), &MainWindow::remove_selected);
    bar->addSeparator();
    // This and Pause All take no ids and do not depend on the selection, so _update_actions leaves
    // them enabled.
    act_resume_all_ = make(QStringLiteral("\u23EC  Resume All"), QString(), [this] { manager_.resume_all(); });
    act_pause_all_ = make(QStringLiteral("\u23EF  Pause All"), QString(), [this] { manager_.pause_all(); });

    // An empty widget that takes up the spare width and so pushes the search box and Options to
    // the right end.
    auto* spacer = new QWidget(bar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);

    search_ = new QLineEdit(bar);
    search_->setPlaceholderText(QStringLiteral("Search\u2026"));
    search_->setClearButtonEnabled(true);
    search_->setMaximumWidth(220);
    // Every edit of the text changes the filter at once. A changed filter resets the model, and
    // the selection goes with it.
    connect(search_, &QLineEdit::textChanged, model_, &DownloadTableModel::set_search);
    bar->addWidget(search_);

    act_options_ = new QAction(QStringLiteral("\u2699  Options"), this);
    act_options_->setToolTip(QStringLiteral("Settings"));
    connect(act_options_, &QAction::triggered, this, &MainWindow::open_settings);
    bar->addAction(act_options_);
}

void MainWindow::_build_body() {
    auto* split = new QSplitter(Qt::Horizontal, this);

    sidebar_ = new QListWidget(split);
    sidebar_->setObjectName(QLatin1String(SIDEBAR_OBJECT_NAME));
    sidebar_->setFixedWidth(212);
    for (const QString& key : ORDER()) {
        auto* item = new QListWidgetItem(ICONS().value(key) + QStringLiteral("   ") + LABELS().value(key), sidebar_);
        // The visible text mixes icon and label, so the plain category key is stored beside it for
        // the currentItemChanged handler to read back.
        item->setData(Qt::UserRole, key);
    }

    table_ = new QTableView(split);
    // Comes before the header and selection setup below: the column sections and the selection
    // model exist only once the table has its model.
    table_->setModel(model_);
    // The view does not take ownership of a delegate, so the table is made its parent.
    table_->setItemDelegateForColumn(DownloadTableModel::COL_PROGRESS, new ProgressDelegate(table_));
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setAlternatingRowColors(true);
    table_->setShowGrid(false);
    // One line per row: a long name is cut at the column's end instead of wrapping into a
    // second line the row height cannot show.
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideRight);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(38);
    // The model keeps its rows newest first and finds a job by binary search over that order, so
    // header clicks do not sort.
    table_->setSortingEnabled(false);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_, &QTableView::customContextMenuRequested, this, &MainWindow::_on_context_menu);
    connect(table_, &QTableView::doubleClicked, this, &MainWindow::_on_double_click);
    // This connection belongs to the current selection model. Another setModel call would install
    // a new one, and the commands would no longer follow the selection.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &MainWindow::_update_actions);

    QHeaderView* header = table_->horizontalHeader();
    // Name takes the width the other columns leave, so the table fills the window without a width
    // of its own for this column.
    header->setSectionResizeMode(DownloadTableModel::COL_NAME, QHeaderView::Stretch);
    _size_columns();
    header->setSectionResizeMode(DownloadTableModel::COL_PROGRESS, QHeaderView::Fixed);
    header->resizeSection(DownloadTableModel::COL_PROGRESS, 150);

    split->addWidget(sidebar_);
    split->addWidget(table_);
    split->setStretchFactor(1, 1);
    split->setCollapsible(0, false);
    split->setSizes({212, 4000});  // the sidebar at its width, the table takes the rest
    setCentralWidget(split);

    // Connected before the first row is chosen below, so that choice already sets the model's
    // category. The current item can be null, for instance when the list is cleared.
    connect(sidebar_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* current, QListWidgetItem*) {
        if (current) model_->set_category(current->data(Qt::UserRole).toString());
    });
    sidebar_->setCurrentRow(0);
}

void MainWindow::_size_columns() {
    // Each column fits its header and the widest text its cells can show, measured once as the
    // view's cells measure themselves. Qt's own sizing to contents would measure every row of
    // the list while the window is built, and the rows on screen again on every progress report.
    table_->ensurePolished();
    QHeaderView* header = table_->horizontalHeader();
    QStyleOptionViewItem cell;
    cell.initFrom(table_);
    cell.font = table_->font();
    cell.fontMetrics = QFontMetrics(cell.font);
    // Tells the style that the cell has text; without it cell.text would not count in the measured
    // size.
    cell.features = QStyleOptionViewItem::HasDisplay;
    cell.widget = table_;
    for (int c = DownloadTableModel::COL_SIZE; c < DownloadTableModel::COL_COUNT; ++c) {
        if (c == DownloadTableModel::COL_PROGRESS) continue;
        // The header's own width is the floor. With a header of 70 and texts of 64 and 92, the
        // column gets 92; with no texts it stays at 70.
        int width = header->sectionSizeHint(c);
        for (const QString& text : DownloadTableModel::widest_texts(c)) {
            cell.text = text;
            width = std::max(width, table_->style()->sizeFromContents(QStyle::CT_ItemViewItem, &cell, QSize(), table_).width());
        }
        // Interactive lets the user drag the column afterwards; the measured width is only its
        // starting point.
        header->setSectionResizeMode(c, QHeaderView::Interactive);
        header->resizeSection(c, width);
    }
}

void MainWindow::_build_status_bar() {
    // Filled by _update_stats. As a permanent widget it is not covered by temporary status
    // messages.
    lbl_stats_ = new QLabel(this);
    statusBar()->addPermanentWidget(lbl_stats_);
}

// Always creates the icon without asking whether the system has a tray; Auto asks first. When no
// icon is made, tray_ stays null, and the rest of the window goes by that: closing ends the
// program, minimizing does not hide the window, and tray messages are dropped.
void MainWindow::_build_tray(TrayPolicy policy) {
    const bool want =
        policy == TrayPolicy::Always || (policy == TrayPolicy::Auto && QSystemTrayIcon::isSystemTrayAvailable());
    if (!want) return;
    tray_ = new QSystemTrayIcon(icon_, this);
    tray_->setToolTip(QString::fromLatin1(APP_NAME));
    tray_menu_ = new QMenu(this);
    tray_menu_->addAction(QStringLiteral("Show"), this, &MainWindow::_restore_window);
    tray_menu_->addAction(QStringLiteral("Resume all"), this, [this] { manager_.resume_all(); });
    tray_menu_->addAction(QStringLiteral("Pause all"), this, [this] { manager_.pause_all(); });
    tray_menu_->addSeparator();
    tray_menu_->addAction(QStringLiteral("Quit"), this, &MainWindow::_quit);
    tray_->setContextMenu(tray_menu_);
    // Trigger is a plain click. The other reasons, such as the request for the context menu, must
    // not bring the window up.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) _restore_window();
    });
    tray_->show();
}

// ---- selection ------------------------------------------------------------------------

QList<qint64> MainWindow::_selected_ids() const {
    // Ids are returned rather than rows, because a command can insert or remove rows while it
    // works through the list, and row numbers would then point at other jobs.
    QList<qint64> ids;
    QModelIndexList rows = table_->selectionModel()->selectedRows();
    // Qt promises no order for selectedRows(). Sorted by row, commands run from top to bottom and
    // show_details gets the topmost job.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& idx : rows)
        if (const Job* job = model_->job_at(idx.row())) ids.append(job->id);
    return ids;
}

// Reads the statuses afresh from the manager. The set folds equal ones together, so fifty paused
// jobs count as one status.
void MainWindow::_update_actions() {
    QSet<Status> statuses;
    for (qint64 id : _selected_ids())
        if (const Job* job = manager_.job(id)) statuses.insert(job->status);
    // Folder, Details and Remove suit a job in any status, so one live job in the selection is
    // enough for them.
    const bool any = !statuses.isEmpty();
    const Offer o = offer_for(statuses);
    act_resume_->setEnabled(any && o.resume);
    act_pause_->setEnabled(any && o.pause);
    act_stop_->setEnabled(any && o.stop);
    act_open_->setEnabled(any && o.open);
    act_folder_->setEnabled(any);
    act_details_->setEnabled(any);
    act_remove_->setEnabled(any);
}

void MainWindow::_on_job_updated(qint64 job_id) {
    _update_stats();
    // Only a selected job can change what the selection offers; other rows cost nothing here.
    const int row = model_->row_of(job_id);
    // A job hidden by the filter has row -1 and cannot be selected.
    if (row >= 0 && table_->selectionModel()->isRowSelected(row, QModelIndex())) _update_actions();
}

// Counts all the manager's jobs, not only the rows that pass the filter. With 12 jobs, 2 of them
// active and no data flowing, it shows "12 item(s)" and "2 active"; the speed part appears only
// above zero.
void MainWindow::_update_stats() {
    const auto total = manager_.jobs().size();
    QString text =
        QStringLiteral("%1 item(s)").arg(total) + SEP + QStringLiteral("%1 active").arg(manager_.active_count());
    if (const qint64 speed = manager_.total_speed(); speed > 0)
        text += SEP + QStringLiteral("\u21E3 ") + human_speed(speed);
    lbl_stats_->setText(text);
}

// ---- commands -------------------------------------------------------------------------

// ---- adding downloads -------------------------------------------------------------------

namespace {

// An empty optional equals neither type, so an unknown type counts as not media.
bool is_media(std::optional<JobType> t) {
    return t == JobType::YOUTUBE || t == JobType::HLS;
}

}  // namespace

// Shows the download dialog and adds the job if it is accepted. Returns true only when a job was
// added, which add_from_extension uses to decide on its message.
bool MainWindow::_show_download_box(const DownloadBoxArgs& given) {
    DownloadBoxArgs args = given;
    const std::optional<JobType> detected =
        args.url.isEmpty() ? std::nullopt : std::optional<JobType>(detect_type(args.url));
    // Replaces whatever the caller set. Either source is enough: the type found from the address
    // or the type the caller passed, so a browser request marked as media offers the quality
    // choice even if its address does not look like it.
    args.show_quality = is_media(detected) || is_media(args.type);
    DownloadInfoDialog box(settings_, args, this);
    if (box.exec() != QDialog::Accepted || !box.result_values()) return false;
    const AddRequest& r = *box.result_values();
    // The job gets its id by being added, so a request not to start at once is carried out by
    // pausing it straight afterwards. An id of 0 or less means nothing was added.
    const qint64 id = manager_.add(r);
    if (id > 0 && !r.autostart) manager_.pause(id);
    return id > 0;
}

// With the dialog enabled, the window is brought up first and the job is added only on acceptance;
// a cancelled dialog leaves no job and no message. Otherwise the job is added at once.
void MainWindow::add_from_extension(const AddRequest& request) {
    const QString added = QStringLiteral("Download added from browser.");
    if (settings_.get<Key::show_download_box>()) {
        _restore_window();
        DownloadBoxArgs args;
        args.url = request.url;
        args.filename = request.filename.value_or(QString());
        args.type = request.type;
        args.quality = request.options.quality_or_best();
        args.options = request.options;
        if (_show_download_box(args)) _show_tray_message(QString::fromLatin1(APP_NAME), added, 2000);
        return;
    }
    const qint64 id = manager_.add(request);
    _restore_window();
    if (id > 0) _show_tray_message(QString::fromLatin1(APP_NAME), added, 2500);
}

// Offers a copied address for download if it points directly at a file. Each test that fails ends
// the attempt silently.
void MainWindow::_on_clipboard() {
    if (!settings_.get<Key::clipboard_monitor>()) return;
    const QString text = QGuiApplication::clipboard()->text().trimmed();
    if (text.isEmpty() || text == _clip_last || !looks_like_url(text)) return;
    if (!is_direct_file_url(text)) return;  // pages and media links are the extension's business
    // Stored before the dialog opens, because its event loop can deliver another clipboard signal
    // for the same text. Text rejected above does not replace it: copying A, cancelling, copying a
    // plain word and then A again opens no second dialog, but copying another file address in
    // between does allow A again.
    _clip_last = text;
    // A job with this address in any status, finished ones included, suppresses the offer.
    for (const Job& job : manager_.jobs())
        if (job.url == text) return;
    // The dialog opens here whatever show_download_box says, so the clipboard does not add a
    // download unasked.
    DownloadBoxArgs args;
    args.url = text;
    _show_download_box(args);
}

void MainWindow::add_url(const QString& prefill) {
    if (settings_.get<Key::show_download_box>()) {
        DownloadBoxArgs args;
        args.url = prefill;
        // Only this route lets the user type or change the address; the browser and the clipboard
        // already supply one.
        args.editable_url = true;
        _show_download_box(args);
        return;
    }
    AddDialog dlg(settings_, this, prefill);
    if (dlg.exec() != QDialog::Accepted || !dlg.values()) return;
    manager_.add(*dlg.values());
}

// Every selected id is passed on without a look at its status. With a paused and a completed job
// selected, the manager is asked to resume both, so what happens to each is its decision; pause
// and stop work the same way.
void MainWindow::resume_selected() {
    for (qint64 id : _selected_ids()) manager_.resume(id);
}

void MainWindow::pause_selected() {
    for (qint64 id : _selected_ids()) manager_.pause(id);
}

// The command shown to the user as Stop is the manager's cancel.
void MainWindow::cancel_selected() {
    for (qint64 id : _selected_ids()) manager_.cancel(id);
}

void MainWindow::open_file_selected() {
    for (qint64 id : _selected_ids()) {
        const Job* job = manager_.job(id);
        if (job && job->filename && !job->filename->isEmpty()) open_file(file_of(*job));
    }
}

void MainWindow::open_selected() {
    for (qint64 id : _selected_ids())
        if (const Job* job = manager_.job(id)) open_in_explorer(file_of(*job));
}

void MainWindow::remove_selected() {
    // Taken once, before the questions: their event loops let the list and selection change, and
    // the jobs removed must be the ones that were counted in the text.
    const QList<qint64> ids = _selected_ids();
    if (ids.isEmpty()) return;
    const auto first = QMessageBox::question(
        this, QStringLiteral("Remove downloads"),
        QStringLiteral("Remove %1 item(s) from the list?\n\nYou can also delete the files.").arg(ids.size()),
        QMessageBox::Yes | QMessageBox::No);
    if (first != QMessageBox::Yes) return;
    // No is the default button, so a hasty Enter keeps the files. Answering No or closing this box
    // spares only the files; the jobs still leave the list.
    const auto second = QMessageBox::question(this, QStringLiteral("Delete files?"),
                                              QStringLiteral("Also delete the downloaded/partial files from disk?"),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    const bool delete_files = second == QMessageBox::Yes;
    for (qint64 id : ids) manager_.remove(id, delete_files);
}

void MainWindow::show_details() {
    const QList<qint64> ids = _selected_ids();
    // With several rows selected, only the topmost is shown.
    if (!ids.isEmpty()) _show_details_for(ids.first());
}

void MainWindow::open_settings() {
    SettingsDialog dlg(settings_, this);
    if (dlg.exec() != QDialog::Accepted) return;
    manager_.apply_speed_limit();  // running downloads take a changed limit at once
    // Emitted after every accepted dialog, changed or not, so an enabled bridge restarts each time
    // and a disabled one is stopped.
    emit bridge_settings_saved(settings_.get<Key::integration_enabled>());
}

void MainWindow::_show_details_for(qint64 job_id) {
    if (!manager_.has_job(job_id)) return;
    DetailsDialog dlg(manager_, job_id, this);
    dlg.exec();
}

// Opens the file of a completed job and the details of any other, whichever column was clicked.
void MainWindow::_on_double_click(const QModelIndex& index) {
    const Job* job = model_->job_at(index.row());
    if (!job) return;
    if (job->status == Status::COMPLETED)
        open_file(file_of(*job));
    else
        _show_details_for(job->id);
}

// Returns null when no live job is selected. The enabled states are fixed when the menu is built
// and do not follow jobs that change while it is open. The caller disposes of the menu.
QMenu* MainWindow::_build_context_menu() {
    QSet<Status> statuses;
    for (qint64 id : _selected_ids())
        if (const Job* job = manager_.job(id)) statuses.insert(job->status);
    if (statuses.isEmpty()) return nullptr;
    const Offer o = offer_for(statuses);
    auto* menu = new QMenu(this);
    menu->addAction(QStringLiteral("Resume"), this, &MainWindow::resume_selected)->setEnabled(o.resume);
    menu->addAction(QStringLiteral("Pause"), this, &MainWindow::pause_selected)->setEnabled(o.pause);
    menu->addAction(QStringLiteral("Stop"), this, &MainWindow::cancel_selected)->setEnabled(o.stop);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Open file"), this, &MainWindow::open_file_selected)->setEnabled(o.open);
    menu->addAction(QStringLiteral("Open file location"), this, &MainWindow::open_selected);
    menu->addAction(QStringLiteral("Details\u2026"), this, &MainWindow::show_details);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Remove"), this, &MainWindow::remove_selected);
    return menu;
}

void MainWindow::_on_context_menu(const QPoint& pos) {
    QMenu* menu = _build_context_menu();
    if (!menu) return;
    // The table reports the position relative to its viewport, not to its outer edge with the
    // header, so the viewport does the mapping. exec() returns once the menu has closed.
    menu->exec(table_->viewport()->mapToGlobal(pos));
    // Each opening builds a new menu owned by the window; without this they would pile up until
    // the window is destroyed.
    menu->deleteLater();
}

void MainWindow::_about() {
    // qVersion() names the Qt library loaded at run time, which can differ from the one built
    // against.
    QMessageBox::about(
        this, QStringLiteral("About Tolvane"),
        QStringLiteral("<b>%1</b> v%2<br><br>An Qorm-style download manager powered by yt-dlp.<br>"
                       "Built with the Qt %3 widget toolkit.")
            .arg(QString::fromLatin1(APP_NAME), QString::fromLatin1(VERSION), QString::fromLatin1(qVersion())));
}

void MainWindow::_open_log_folder() {
    open_in_explorer(log_path());
}

void MainWindow::_install_extension() {
    // Extraction comes first because it yields the folder that is both opened and named in the
    // text. Native separators make the path fit to paste into the system's own dialogs.
    const QString folder = QDir::toNativeSeparators(ensure_extension_extracted());
    open_in_explorer(folder);
    QMessageBox::information(
        this, QStringLiteral("Install browser extension"),
        QStringLiteral("The extension folder is now open in your file manager:\n\n%1\n\n"
                       "To install it in Chrome, Edge, Brave, Opera or Vivaldi:\n"
                       "1. Open the browser's extensions page.\n"
                       "2. Turn on Developer mode (top right).\n"
                       "3. Click Load unpacked and select the folder above.\n\n"
                       "To install it in Firefox:\n"
                       "1. Open about:debugging#/runtime/this-firefox.\n"
                       "2. Click Load Temporary Add-on\u2026\n"
                       "3. Select manifest.json in the folder above.\n"
                       "Firefox keeps an add-on loaded this way until it closes, so load it again after "
                       "Firefox starts anew.\n\n"
                       "Load this folder, not the one the program was installed or built from: "
                       "Tolvane keeps it up to date, and the browser applies a new version at its next restart.\n\n"
                       "The extension pairs with Tolvane by itself; there is no port or token to type in.")
            .arg(folder));
}

// ---- tray and messages ----------------------------------------------------------------

void MainWindow::_show_tray_message(const QString& title, const QString& message, int msecs) {
    // Without a tray icon the message is dropped and the signal is not emitted either, so the
    // signal stands for messages really handed to the tray.
    if (!tray_) return;
    tray_->showMessage(title, message, icon_, msecs);
    emit tray_message_shown(title, message, msecs);
}

// The setting governs only what the manager reports; the window's own messages, such as the one on
// closing to the tray, go out regardless.
void MainWindow::_notify(const QString& title, const QString& message) {
    if (tray_ && settings_.get<Key::notify_on_complete>()) _show_tray_message(title, message, 4000);
}

void MainWindow::_restore_window() {
    // Shows a hidden window as well as a minimized one. The next two calls lift it above other
    // windows and ask for the keyboard focus.
    showNormal();
    raise();
    activateWindow();
}

// ---- ending ---------------------------------------------------------------------------

void MainWindow::_quit() {
    // Must be set before close(): closeEvent reads it, and with close_to_tray on the window would
    // otherwise only hide.
    _really_quit = true;
    close();
    // A window that never received the close (already closing, or never shown on this
    // platform) still takes the clean end.
    if (!shut_down_) {
        _shutdown();
        QApplication::quit();
    }
}

// Both closeEvent and _quit can get here; the flag makes the second call do nothing. It is set
// before anything is stopped, so a browser request delivered from then on is ignored.
void MainWindow::_shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    get_logger("main")->info("shutting down");
    // No request thread reaches the window or the manager from here on.
    server_->stop();
    manager_.shutdown();
}

void MainWindow::changeEvent(QEvent* event) {
    // Hiding waits for the next turn of the event loop, so the change of state is finished first.
    // The tray icon is required because a hidden window could not be brought back without it.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_ && settings_.get<Key::minimize_to_tray>())
        QTimer::singleShot(0, this, &QWidget::hide);
    QMainWindow::changeEvent(event);
}

// Ends the program if Quit was chosen, if there is no tray icon, or if closing to the tray is off.
// In the remaining case the event is refused, the window only hides, and downloads go on.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (_really_quit || !tray_ || !settings_.get<Key::close_to_tray>()) {
        _shutdown();
        event->accept();
        QApplication::quit();
        return;
    }
    event->ignore();
    hide();
    _show_tray_message(QString::fromLatin1(APP_NAME), QStringLiteral("Still running in the tray."), 2500);
}

}  // namespace tolv
