#pragma once

#include <optional>

#include <QDateTime>
#include <QDialog>

#include "core/add_request.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLineEdit;
class QPushButton;

namespace tolv {
class ChecksumField;
}

namespace tolv {

class Settings;

// The plain "Add Download" form: link, kind, quality, folder, optional name, checksum and start
// time.
// It checks only that a link is given and that a checksum, when typed, is one; the manager
// judges the rest.
class AddDialog final : public QDialog {
    Q_OBJECT
  public:
    // `settings` gives the default folder.
    explicit AddDialog(Settings& settings, QWidget* parent = nullptr, const QString& prefill_url = QString());

    // After acceptance: url, type (none for "auto"), out_dir, filename (none when empty), the
    // quality and checksum options, scheduled_at (none, or UTC "yyyy-MM-ddTHH:mm:ssZ"). Absent
    // otherwise.
    const std::optional<AddRequest>& values() const { return values_; }

    QLineEdit* url_edit() const { return url_; }
    QComboBox* type_combo() const { return type_; }
    QComboBox* quality_combo() const { return quality_; }
    QLineEdit* dir_edit() const { return dir_; }
    QLineEdit* name_edit() const { return name_; }
    ChecksumField* checksum_field() const { return checksum_; }
    QCheckBox* schedule_check() const { return schedule_; }
    QDateTimeEdit* when_edit() const { return when_; }
    QPushButton* download_button() const { return download_; }

  public slots:
    void accept() override;

  private slots:
    void _browse();

  private:
    Settings& settings_;
    QLineEdit* url_ = nullptr;
    QComboBox* type_ = nullptr;
    QComboBox* quality_ = nullptr;
    QLineEdit* dir_ = nullptr;
    QLineEdit* name_ = nullptr;
    ChecksumField* checksum_ = nullptr;
    QCheckBox* schedule_ = nullptr;
    QDateTimeEdit* when_ = nullptr;
    QPushButton* download_ = nullptr;
    QDateTime initial_when_;  // the start time offered at opening, to the second
    std::optional<AddRequest> values_;
};

}  // namespace tolv
