#pragma once

#include <QDialog>
#include <QStringList>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;

namespace tolv {

class Settings;

// The "Options" dialog: one widget per stored setting, loaded when it is built and written back
// in one step on Save, which also switches the start at log-in on or off. Cancel writes nothing
// (apart from the pairing token that opening creates when none exists). What a consumer does
// with a changed value is the consumer's business; the caller restarts or stops the bridge.
class SettingsDialog final : public QDialog {
    Q_OBJECT
  public:
    explicit SettingsDialog(Settings& settings, QWidget* parent = nullptr);

    // The ports the browser extension looks on hold the program; any other does not.
    static QString port_warning_text();

    QLineEdit* folder_edit() const { return folder_; }
    QPushButton* folder_button() const { return folder_browse_; }
    QSpinBox* max_concurrent_spin() const { return max_concurrent_; }
    QSpinBox* connections_spin() const { return connections_; }
    QSpinBox* per_server_spin() const { return per_server_; }
    QLineEdit* speed_limit_edit() const { return speed_limit_; }
    // Beside the speed limit, shown while its text is not a speed.
    QLabel* speed_limit_error_label() const { return speed_limit_error_; }
    QLineEdit* cookies_file_edit() const { return cookies_file_; }
    QPushButton* cookies_file_button() const { return cookies_browse_; }
    QComboBox* cookies_browser_combo() const { return cookies_browser_; }
    // The stored value of each item of the cookie-browser choice.
    const QStringList& cookies_browser_values() const { return browser_values_; }
    QCheckBox* clipboard_check() const { return clipboard_; }
    QCheckBox* download_box_check() const { return download_box_; }
    QCheckBox* categorize_check() const { return categorize_; }
    QCheckBox* tray_check() const { return tray_; }
    QCheckBox* auto_start_check() const { return auto_start_; }
    QCheckBox* start_minimized_check() const { return start_minimized_; }
    QCheckBox* notify_check() const { return notify_; }
    QCheckBox* auto_resume_check() const { return auto_resume_; }
    QCheckBox* verify_tls_check() const { return verify_tls_; }
    QCheckBox* aria2_check() const { return aria2_; }
    QCheckBox* app_updates_check() const { return app_updates_; }
    QCheckBox* ytdlp_updates_check() const { return ytdlp_updates_; }
    QCheckBox* isolate_check() const { return isolate_; }
    QCheckBox* bridge_check() const { return bridge_; }
    QSpinBox* port_spin() const { return port_; }
    QLabel* port_warning_label() const { return port_warning_; }
    QLineEdit* token_edit() const { return token_; }
    QPushButton* save_button() const { return save_; }

  public slots:
    // Save: writes every value, switches the start at log-in, closes as accepted.
    void accept() override;

  private slots:
    void _browse_folder();
    void _browse_cookies_file();
    void _update_port_warning();
    void _check_speed_limit();
    // Dims what cannot apply: going straight to the tray without the start at log-in, the
    // bridge's port without the bridge.
    void _update_dependent_options();

  private:
    void _fit_to_screen();
    QCheckBox* _check(const QString& text, bool checked, const QString& tip = QString());

    Settings& settings_;
    QLineEdit* folder_ = nullptr;
    QPushButton* folder_browse_ = nullptr;
    QSpinBox* max_concurrent_ = nullptr;
    QSpinBox* connections_ = nullptr;
    QSpinBox* per_server_ = nullptr;
    QLineEdit* speed_limit_ = nullptr;
    QLabel* speed_limit_error_ = nullptr;
    QLineEdit* cookies_file_ = nullptr;
    QPushButton* cookies_browse_ = nullptr;
    QComboBox* cookies_browser_ = nullptr;
    QStringList browser_values_;
    QCheckBox* clipboard_ = nullptr;
    QCheckBox* download_box_ = nullptr;
    QCheckBox* categorize_ = nullptr;
    QCheckBox* tray_ = nullptr;
    QCheckBox* auto_start_ = nullptr;
    QCheckBox* start_minimized_ = nullptr;
    QCheckBox* notify_ = nullptr;
    QCheckBox* auto_resume_ = nullptr;
    QCheckBox* verify_tls_ = nullptr;
    QCheckBox* aria2_ = nullptr;
    QCheckBox* app_updates_ = nullptr;
    QCheckBox* ytdlp_updates_ = nullptr;
    QCheckBox* isolate_ = nullptr;
    QCheckBox* bridge_ = nullptr;
    QSpinBox* port_ = nullptr;
    QLabel* port_warning_ = nullptr;
    QLineEdit* token_ = nullptr;
    QPushButton* save_ = nullptr;
    QFormLayout* form_ = nullptr;
    QScrollArea* scroll_ = nullptr;
};

}  // namespace tolv
