#include "ui/checksum_field.h"

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ui/theme.h"

namespace tolv {

namespace {

// An empty field asks for no check; anything else must be a checksum.
bool acceptable(const QString& text) {
    return text.trimmed().isEmpty() || parse_checksum(text).has_value();
}

}  // namespace

ChecksumField::ChecksumField(const QString& text, QWidget* parent) : QWidget(parent) {
    // A value handed over shows in its stored form; one that is no checksum shows as it came.
    const std::optional<Checksum> given = parse_checksum(text);
    edit_ = new QLineEdit(given ? given->text() : text, this);
    edit_->setPlaceholderText(QStringLiteral("Optional \u2014 SHA-256, SHA-1 or MD5 of the file"));
    error_ = new QLabel(QStringLiteral("This is not a checksum. Give the SHA-256, SHA-1 or MD5 in hex, "
                                       "or write it as sha256:\u2026, sha1:\u2026 or md5:\u2026"),
                        this);
    error_->setWordWrap(true);
    error_->setObjectName(QLatin1String(ERROR_OBJECT_NAME));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    layout->addWidget(edit_);
    layout->addWidget(error_);
    connect(edit_, &QLineEdit::textChanged, this, &ChecksumField::_check);
    // A value handed over that is no checksum shows its message at once.
    valid_ = acceptable(edit_->text());
    error_->setVisible(!valid_);
}

std::optional<Checksum> ChecksumField::checksum() const {
    return parse_checksum(edit_->text());
}

void ChecksumField::_check() {
    const bool ok = acceptable(edit_->text());
    if (ok == valid_) return;
    valid_ = ok;
    error_->setVisible(!ok);
    emit validity_changed(ok);
}

}  // namespace tolv
