/*
 * Builds the form for a new download and, on acceptance, turns its fields into one AddRequest. The
 * constructor creates and wires the widgets; accept() checks the link and the checksum, normalizes
 * the rest and stores the request before it closes the dialog. Callers read the request through
 * values(), which stays empty after a cancel. initial_when_ links the two steps: it is set at
 * opening and compared with the editor at acceptance.
 */
#include "ui/add_dialog.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "core/config.h"
#include "ui/checksum_field.h"
#include "ui/theme.h"

namespace tolv {

// `settings` is kept by reference and read again in accept(), so it must outlive the dialog.
AddDialog::AddDialog(Settings& settings, QWidget* parent, const QString& prefill_url)
    : QDialog(parent), settings_(settings) {
    setWindowTitle(QStringLiteral("Add Download"));
    setMinimumWidth(560);

    auto* title = new QLabel(QStringLiteral("New Download"), this);
    title->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: 700;"));

    url_ = new QLineEdit(prefill_url, this);
    url_->setPlaceholderText(QStringLiteral("Paste a URL (https://\u2026 or a video page)"));

    type_ = new QComboBox(this);
    // accept() uses these texts as data, not just as labels: the type goes through
    // job_type_from_text, and the quality is passed on nearly as shown. Rewording an item changes
    // the request.
    type_->addItems({QStringLiteral("auto"), QStringLiteral("http"), QStringLiteral("youtube"), QStringLiteral("hls")});

    quality_ = new QComboBox(this);
    quality_->addItems({QStringLiteral("best"), QStringLiteral("1080p"), QStringLiteral("720p"), QStringLiteral("480p"),
                        QStringLiteral("audio (mp3)")});

    dir_ = new QLineEdit(QDir::toNativeSeparators(settings_.get<Key::download_dir>()), this);
    auto* browse = new QPushButton(QStringLiteral("Browse\u2026"), this);
    connect(browse, &QPushButton::clicked, this, &AddDialog::_browse);
    auto* dir_row = new QHBoxLayout;
    dir_row->addWidget(dir_, 1);
    dir_row->addWidget(browse);

    name_ = new QLineEdit(this);
    name_->setPlaceholderText(QStringLiteral("Optional \u2014 custom file name.ext"));

    // Starts empty and therefore valid, which is why the Download button needs no initial state:
    // validity_changed reports changes only.
    checksum_ = new ChecksumField(QString(), this);

    schedule_ = new QCheckBox(QStringLiteral("Schedule start"), this);
    // The editor shows minutes only; the full time to the second is kept for an untouched editor.
    initial_when_ = QDateTime::currentDateTime().addSecs(3600);
    // Rebuilds the time without its milliseconds: 10:15:42.318 becomes 10:15:42.
    initial_when_.setTime(
        QTime(initial_when_.time().hour(), initial_when_.time().minute(), initial_when_.time().second()));
    when_ = new QDateTimeEdit(initial_when_, this);
    when_->setDisplayFormat(QStringLiteral("yyyy-MM-dd  HH:mm"));
    when_->setCalendarPopup(true);
    // Matches the unchecked box; the toggled signal keeps the two in step from here on.
    when_->setEnabled(false);
    connect(schedule_, &QCheckBox::toggled, when_, &QWidget::setEnabled);
    auto* when_row = new QHBoxLayout;
    when_row->addWidget(schedule_);
    when_row->addWidget(when_, 1);

    auto* form = new QFormLayout;
    form->setVerticalSpacing(10);
    form->addRow(QStringLiteral("URL"), url_);
    form->addRow(QStringLiteral("Type"), type_);
    form->addRow(QStringLiteral("Quality"), quality_);
    form->addRow(QStringLiteral("Save to"), dir_row);
    form->addRow(QStringLiteral("File name"), name_);
    form->addRow(QStringLiteral("Checksum"), checksum_);
    form->addRow(when_row);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    download_ = buttons->button(QDialogButtonBox::Ok);
    download_->setText(QStringLiteral("Download"));
    download_->setObjectName(QLatin1String(PRIMARY_OBJECT_NAME));
    // The box may have styled its buttons already: style them again under the new name.
    download_->style()->unpolish(download_);
    download_->style()->polish(download_);
    for (QAbstractButton* b : buttons->buttons()) b->setIcon(QIcon());  // text-only, as everywhere
    // Nothing is added with a checksum that is not one.
    connect(checksum_, &ChecksumField::validity_changed, download_, &QWidget::setEnabled);
    // Leads to this class's accept(), which may return without closing the dialog.
    connect(buttons, &QDialogButtonBox::accepted, this, &AddDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &AddDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(14);
    layout->addWidget(title);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

void AddDialog::_browse() {
    const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Choose folder"), dir_->text());
    // A cancelled chooser gives an empty string, and the folder already entered stays.
    if (!chosen.isEmpty()) dir_->setText(QDir::toNativeSeparators(chosen));
}

// Each failed check moves the focus to the field at fault and returns early, leaving the dialog
// open and values_ untouched.
void AddDialog::accept() {
    const QString url = url_->text().trimmed();
    if (url.isEmpty()) {
        url_->setFocus();
        return;
    }
    // The Download button is already off in this state, but accept() is a public slot and can be
    // called without it.
    if (!checksum_->valid()) {
        checksum_->edit()->setFocus();
        return;
    }

    QString quality = quality_->currentText();
    // The label "audio (mp3)" becomes the plain value "audio"; the other labels are used
    // unchanged.
    if (quality.startsWith(QLatin1String("audio"))) quality = QStringLiteral("audio");

    std::optional<QString> scheduled_at;  // none unless a start time is chosen
    if (schedule_->isChecked()) {
        QDateTime when = when_->dateTime();
        // Untouched editor: keep the seconds of the time offered at opening.
        if (when.date() == initial_when_.date() && when.time().hour() == initial_when_.time().hour() &&
            when.time().minute() == initial_when_.time().minute())
            when = initial_when_;
        // The editor holds local time: 18:30:05 at UTC+2 is stored as 16:30:05Z. The format writes
        // no zone, so the "Z" is appended by hand, which is right only after toUTC().
        scheduled_at = when.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
    }

    QString out_dir = dir_->text().trimmed();
    // An emptied folder field means the default folder, as set at this moment rather than at
    // opening.
    if (out_dir.isEmpty()) out_dir = settings_.get<Key::download_dir>();
    const QString filename = name_->text().trimmed();

    AddRequest result;
    result.url = url;
    result.type = job_type_from_text(type_->currentText());  // "auto" is none of them
    result.out_dir = out_dir;
    // An empty name stays absent instead of becoming an empty string, so "no name chosen" remains
    // distinct.
    if (!filename.isEmpty()) result.filename = filename;
    result.options.quality = quality;
    // Takes the checksum's own text form, not the typed one. An empty field leaves the option
    // unset.
    if (const auto sum = checksum_->checksum()) result.options.checksum = sum->text();
    result.scheduled_at = scheduled_at;
    // Stored before QDialog::accept(), because that call emits accepted and finished, and a slot
    // on either may read values().
    values_ = std::move(result);
    QDialog::accept();
}

}  // namespace tolv
