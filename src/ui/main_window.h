#pragma once

#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QVariantMap>

#include "ui/download_box.h"

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QSystemTrayIcon;
class QTableView;
class QToolBar;

namespace tolv {

class DownloadManager;
class DownloadTableModel;
class IntegrationServer;
class Settings;
class UpdateController;

// The program's main window: menus, toolbar with search, category sidebar, download table,
// status bar with live totals and the tray icon. It reads the manager's jobs and calls its
// operations; it never changes a job itself.
class MainWindow final : public QMainWindow {
    Q_OBJECT
  public:
    // Whether to build a tray icon: when the system offers one (the normal case), never, or
    // always (for tests on platforms without a tray).
    enum class TrayPolicy { Auto, Off, Always };

    MainWindow(DownloadManager& manager, Settings& settings, TrayPolicy tray_policy = TrayPolicy::Auto,
               QWidget* parent = nullptr);
    ~MainWindow() override;

    DownloadTableModel* model() const { return model_; }
    QTableView* table() const { return table_; }
    QListWidget* sidebar() const { return sidebar_; }
    QLineEdit* search_box() const { return search_; }
    QToolBar* toolbar() const { return toolbar_; }
    // The size the window opens at: every toolbar item visible where the screen allows, and
    // never more than the screen's free area holds with the window's frame around it.
    QSize opening_size() const;
    // The minimum size where the screen holds it, and the room reserved for a frame the
    // window manager has not drawn yet.
    static constexpr QSize MIN_SIZE{1080, 640};
    static constexpr QSize FRAME_ALLOWANCE{16, 48};
    // Shrinks the window (and its minimum) to what the screen's free area holds with its frame,
    // and moves it there when it reaches past it.
    void _fit_to_screen();
    QLabel* stats_label() const { return lbl_stats_; }
    QSystemTrayIcon* tray() const { return tray_; }
    QMenu* tray_menu() const { return tray_menu_; }
    const QIcon& app_icon() const { return icon_; }
    IntegrationServer* server() const { return server_; }

    QAction* act_add() const { return act_add_; }
    QAction* act_resume() const { return act_resume_; }
    QAction* act_pause() const { return act_pause_; }
    QAction* act_stop() const { return act_stop_; }
    QAction* act_open() const { return act_open_; }
    QAction* act_folder() const { return act_folder_; }
    QAction* act_details() const { return act_details_; }
    QAction* act_remove() const { return act_remove_; }
    QAction* act_resume_all() const { return act_resume_all_; }
    QAction* act_pause_all() const { return act_pause_all_; }
    QAction* act_options() const { return act_options_; }
    QAction* act_quit() const { return act_quit_; }
    QAction* act_check_updates() const { return act_check_updates_; }
    QAction* act_update_ytdlp() const { return act_update_ytdlp_; }
    UpdateController* updates() const { return updates_; }

    // Ids of the selected jobs, one per selected row, top to bottom; vanished jobs skipped.
    QList<qint64> _selected_ids() const;
    // The context menu for the current selection, or nullptr when nothing is selected.
    QMenu* _build_context_menu();
    // Whether the clean end (bridge stopped, manager shut down) has run.
    bool has_shut_down() const { return shut_down_; }

    // Runs the Download box (video mode follows the link's type and `args.type`) and adds its
    // answer as a job; "later" leaves it paused. True when a job was added.
    bool _show_download_box(const DownloadBoxArgs& args);
    // The last clipboard text the monitor took as a file link.
    const QString& clip_last() const { return _clip_last; }

  signals:
    // Every tray message as it is shown (title, message, milliseconds).
    void tray_message_shown(const QString& title, const QString& message, int msecs);
    // The Options dialog was saved: the integration server restarts when `enabled` (picking up
    // a changed port) and stops otherwise.
    void bridge_settings_saved(bool enabled);

  public slots:
    void add_url(const QString& prefill = QString());
    // A download handed over by the browser extension, through the Download box when that is
    // on, else added at once.
    void add_from_extension(const AddRequest& request);
    // The clipboard monitor: a copied direct file link opens the Download box.
    void _on_clipboard();
    void resume_selected();
    void pause_selected();
    void cancel_selected();
    void open_file_selected();
    void open_selected();
    void remove_selected();
    void show_details();
    void open_settings();
    void _restore_window();
    void _quit();
    void _notify(const QString& title, const QString& message);
    void _update_stats();
    void _update_actions();
    // The clean end: stops the bridge and shuts the manager down, once. Safe to call on any
    // quit path (window close, Quit, a termination signal, the session ending).
    void _shutdown();

  protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private slots:
    void _on_double_click(const QModelIndex& index);
    void _on_context_menu(const QPoint& pos);
    void _on_job_updated(qint64 job_id);
    void _about();
    void _open_log_folder();
    void _install_extension();

  private:
    void _build_menus();
    void _build_toolbar();
    void _build_body();
    // Gives the columns between Name and Added their widths (Progress excepted).
    void _size_columns();
    void _build_status_bar();
    void _build_tray(TrayPolicy policy);
    QRect _room() const;  // the screen's free area
    QSize _frame_allowance() const;
    void _show_tray_message(const QString& title, const QString& message, int msecs);
    void _show_details_for(qint64 job_id);

    DownloadManager& manager_;
    Settings& settings_;
    QIcon icon_;
    DownloadTableModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    QListWidget* sidebar_ = nullptr;
    QLineEdit* search_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QLabel* lbl_stats_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* tray_menu_ = nullptr;
    IntegrationServer* server_ = nullptr;
    bool _really_quit = false;
    QString _clip_last;
    bool shut_down_ = false;
    bool fitted_once_ = false;

    QAction* act_add_ = nullptr;
    QAction* act_resume_ = nullptr;
    QAction* act_pause_ = nullptr;
    QAction* act_stop_ = nullptr;
    QAction* act_open_ = nullptr;
    QAction* act_folder_ = nullptr;
    QAction* act_details_ = nullptr;
    QAction* act_remove_ = nullptr;
    QAction* act_resume_all_ = nullptr;
    QAction* act_pause_all_ = nullptr;
    QAction* act_options_ = nullptr;
    QAction* act_quit_ = nullptr;
    QAction* act_check_updates_ = nullptr;
    QAction* act_update_ytdlp_ = nullptr;
    UpdateController* updates_ = nullptr;
};

}  // namespace tolv
