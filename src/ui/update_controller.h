#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

class QMainWindow;
class QProgressDialog;
class QTimer;

namespace tolv {

class Settings;
struct UpdateOffer;

// The main window's side of keeping the program current: the daily and the manual release
// check, the installer download with its progress dialog and the hand-over, and the manual
// yt-dlp update. Every blocking step runs on a short-lived background thread; results come
// back to the GUI thread through queued signals, and every dialog has the window as parent.
class UpdateController final : public QObject {
    Q_OBJECT
  public:
    struct Hooks {
        // Ends the program for the installer (tray message shown, then the real quit).
        std::function<void()> quit_for_update;
        // Shows a tray message (title, text, milliseconds); may be empty.
        std::function<void(const QString&, const QString&, int)> tray_message;
        // Opens a web page (tests record it instead).
        std::function<void(const QUrl&)> open_url;
    };

    UpdateController(QMainWindow* window, Settings& settings, Hooks hooks);
    ~UpdateController() override;

    // Schedules the automatic check 4 s from now when it is on and not yet done today (UTC).
    // True when scheduled.
    bool schedule_auto_check();

    // Runs the release check on a background thread; `manual` reports every outcome. While a
    // check runs no second one starts; a manual request then gets the running check's answer.
    void check_for_updates(bool manual);

    // Help > Update yt-dlp…: stages the latest release off the GUI thread behind a progress
    // dialog and shows the result.
    void update_ytdlp_now();

    bool ytdlp_update_running() const { return ytdlp_running_; }
    bool check_running() const { return check_running_; }

    static constexpr int AUTO_CHECK_DELAY_MS = 4000;
    static constexpr int NOTES_LIMIT = 600;

  signals:
    // offer: empty when there is nothing to offer; error: non-empty when the check failed.
    void _sig_update_result(const QVariantMap& offer, bool manual, const QString& error);
    void _sig_update_progress(int percent);
    void _sig_update_done(const QString& installer_path);
    void _sig_update_error(const QString& message);
    // The manual yt-dlp update has shown its result.
    void ytdlp_update_finished(bool changed, const QString& message);

  private:
    void _on_update_result(const QVariantMap& offer, bool manual, const QString& error);
    void _start_update(const QVariantMap& offer);
    void _on_update_done(const QString& installer_path);
    void _on_update_error(const QString& message);
    void _close_progress();

    QMainWindow* window_;
    Settings& settings_;
    Hooks hooks_;
    QProgressDialog* progress_ = nullptr;
    QTimer* progress_poll_ = nullptr;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::shared_ptr<std::atomic<int>> percent_;
    bool check_running_ = false;
    bool answer_waiting_ = false;  // someone asked while a check ran that was not theirs
    bool ytdlp_running_ = false;
    bool downloading_ = false;
};

// An offer as the signal carries it, and back.
QVariantMap offer_to_map(const UpdateOffer& offer);

}  // namespace tolv
