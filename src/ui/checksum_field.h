#pragma once

#include <optional>

#include <QWidget>

#include "core/checksum.h"

class QLabel;
class QLineEdit;

namespace tolv {

// The optional "Checksum" of a download: a line edit that takes a hex SHA-256, SHA-1 or MD5
// (told apart by length) or the "sha256:…" form, with a message right under it while its text
// is none of these.
class ChecksumField final : public QWidget {
    Q_OBJECT
  public:
    explicit ChecksumField(const QString& text = QString(), QWidget* parent = nullptr);

    // Empty (no checksum) or a checksum.
    bool valid() const { return valid_; }
    // The checksum typed, absent when the field is empty or its text is not one.
    std::optional<Checksum> checksum() const;

    QLineEdit* edit() const { return edit_; }
    QLabel* error_label() const { return error_; }

  signals:
    void validity_changed(bool valid);

  private:
    void _check();

    QLineEdit* edit_ = nullptr;
    QLabel* error_ = nullptr;
    bool valid_ = true;
};

}  // namespace tolv
