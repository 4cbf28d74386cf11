#include "ui/download_box.h"

#include <mutex>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>
#include <QVBoxLayout>

#include "core/categories.h"
#include "core/config.h"
#include "core/helpers.h"
#include "core/save_planner.h"
#include "probes/probe_client.h"
#include "probes/remote_probe.h"
#include "ui/checksum_field.h"
#include "ui/theme.h"

namespace tolv {

namespace {

const QString CAPTION_STYLE = QStringLiteral("color:#9aa3b2; font-size:11px;");
const QString SIZE_STYLE = QStringLiteral("color:#cdd3dd; font-weight:600;");

QString header_value(const QVariantMap& headers, const char* name, const char* lower) {
    const QString a = headers.value(QString::fromLatin1(name)).toString();
    return a.isEmpty() ? headers.value(QString::fromLatin1(lower)).toString() : a;
}

// The folder shown under Remember: the category's folder with a trailing separator.
QString with_separator(const QString& dir) {
    const QString shown = QDir::toNativeSeparators(dir);
    if (shown.endsWith(QDir::separator())) return shown;
    return shown + QDir::separator();
}

// A captioned field: caption above, field (or a row) below.
QWidget* captioned(const QString& caption, QWidget* field, QLayout* row = nullptr) {
    auto* box = new QWidget;
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(3);
    auto* label = new QLabel(caption);
    label->setStyleSheet(CAPTION_STYLE);
    v->addWidget(label);
    if (row)
        v->addLayout(row);
    else
        v->addWidget(field);
    return box;
}

// A field with a button beside it; the field takes the spare width.
QHBoxLayout* field_row(QWidget* field, QWidget* button) {
    auto* h = new QHBoxLayout;
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    h->addWidget(field, 1);
    h->addWidget(button);
    return h;
}

}  // namespace

const QStringList& QUALITIES() {
    static const QStringList q = {QStringLiteral("best"), QStringLiteral("1080p"), QStringLiteral("720p"),
                                  QStringLiteral("480p"), QStringLiteral("360p"),  QStringLiteral("audio (mp3)")};
    return q;
}

QString badge_color(const QString& category) {
    static const QMap<QString, QString> colours = {
        {Category::VIDEO, QStringLiteral("#3d8bff")},      {Category::AUDIO, QStringLiteral("#9b6dff")},
        {Category::DOCUMENTS, QStringLiteral("#ff9f43")},  {Category::PROGRAMS, QStringLiteral("#2ecc71")},
        {Category::COMPRESSED, QStringLiteral("#e056fd")}, {Category::OTHER, QStringLiteral("#7a8699")},
    };
    return colours.value(category, QStringLiteral("#7a8699"));
}

QString badge_text(const QString& filename, bool video_mode) {
    const qsizetype dot = filename.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot > 0 ? filename.mid(dot + 1) : QString();
    if (ext.isEmpty()) return video_mode ? QStringLiteral("MP4") : QStringLiteral("FILE");
    return ext.toUpper().left(4);
}

std::pair<QString, std::optional<QString>> resolve_output(const QString& save_path, bool is_video, bool user_renamed) {
    const qsizetype cut = std::max(save_path.lastIndexOf(QLatin1Char('/')), save_path.lastIndexOf(QLatin1Char('\\')));
    const QString out_dir = cut >= 0 ? save_path.left(cut) : QString();
    const QString last = cut >= 0 ? save_path.mid(cut + 1) : save_path;
    std::optional<QString> filename;
    if (!last.isEmpty()) filename = last;
    if (is_video && !user_renamed) filename.reset();
    return {out_dir, filename};
}

std::pair<QString, qint64> probe_video_title(const QString& url, const QVariantMap& headers,
                                             const std::atomic<bool>* cancel) {
    const QString cookie = header_value(headers, "Cookie", "cookie");
    const QString ua = header_value(headers, "User-Agent", "user-agent");
    const QString referer = header_value(headers, "Referer", "referer");
    nlohmann::ordered_json r;
    try {
        r = probe_formats(url, cookie, ua, referer, 90, cancel);
    } catch (...) {
        return {QString(), 0};
    }
    if (!r.is_object() || !r.contains("ok") || r["ok"] != true) return {QString(), 0};
    QString title;
    if (r.contains("title") && r["title"].is_string())
        title = QString::fromStdString(r["title"].get<std::string>()).trimmed();
    qint64 size = 0;
    if (r.contains("formats") && r["formats"].is_array() && !r["formats"].empty()) {
        const auto& first = r["formats"][0];
        if (first.is_object() && first.contains("filesize") && first["filesize"].is_number())
            size = std::max<qint64>(0, first["filesize"].get<qint64>());
    }
    const QString name = title.isEmpty() ? QString() : sanitize_filename(title) + QStringLiteral(".mp4");
    return {name, size};
}

// What the probe threads share with the box. The box may close while a probe runs: it then
// marks itself gone (under the lock, so no result is being handed over at that moment) and
// asks a running probe child to end.
struct DownloadInfoDialog::ProbeShared {
    std::mutex lock;
    DownloadInfoDialog* box = nullptr;  // null once the box is gone
    std::atomic<int> counter{0};
    std::atomic<bool> cancel{false};
};

DownloadInfoDialog::DownloadInfoDialog(Settings& settings, const DownloadBoxArgs& args, QWidget* parent)
    : QDialog(parent),
      settings_(settings),
      type_(args.type),
      options_(args.options),
      video_(args.show_quality),
      size_(std::max<qint64>(0, args.size)),
      probes_(std::make_shared<ProbeShared>()) {
    probes_->box = this;
    const QString link = args.url.trimmed();
    last_link_ = link;
    // A name proposed from outside never carries folder parts or forbidden characters.
    const QString given = args.filename.trimmed();
    name_ = (given.isEmpty() ? guess_filename_from_url(link) : sanitize_filename(given)).trimmed();

    // 1. Title and width.
    setWindowTitle(QStringLiteral("Download File Info"));
    setMinimumWidth(470);

    // 2. The initial category.
    QString initial = args.category;
    if (initial.isEmpty()) initial = video_ ? Category::VIDEO : categorize(name_.isEmpty() ? link : name_);

    // 3. URL.
    url_ = new QLineEdit(link);
    url_->setReadOnly(!args.editable_url);
    url_->setCursorPosition(0);

    // 4. Category list and "+".
    category_ = new QComboBox;
    category_->setEditable(false);
    for (const QString& key : selectable_categories(settings_)) category_->addItem(category_label(key), key);
    if (category_->findData(initial) < 0) category_->addItem(category_label(initial), initial);
    category_->setCurrentIndex(category_->findData(initial));
    add_category_ = new QPushButton(QStringLiteral("+"));
    add_category_->setFixedWidth(32);
    add_category_->setToolTip(QStringLiteral("Add a new category"));
    // The theme's button padding leaves no room for the sign in a 32-pixel button.
    add_category_->setStyleSheet(QStringLiteral("padding-left:0px; padding-right:0px;"));

    // 5. Save As and "…".
    save_as_ = new QComboBox;
    save_as_->setEditable(true);
    save_as_->setInsertPolicy(QComboBox::NoInsert);
    browse_ = new QPushButton(QStringLiteral("\u2026"));
    browse_->setFixedWidth(32);
    browse_->setStyleSheet(QStringLiteral("padding-left:0px; padding-right:0px;"));

    // 6. Remember and the folder it would remember.
    remember_ = new QCheckBox;
    remember_->setChecked(false);
    folder_ = new QLineEdit;
    folder_->setReadOnly(true);
    folder_->setEnabled(false);

    // 7. Description.
    description_ = new QLineEdit;
    description_->setPlaceholderText(QStringLiteral("Optional description"));

    // Checksum the file must match (a hand-over may bring one). A media page's file is made by
    // merging streams, so no checksum can be known for it ahead: video mode has no such field.
    checksum_ = new ChecksumField(video_ ? QString() : args.options.checksum.value_or(QString()), this);

    // 8. Quality.
    quality_ = new QComboBox(this);
    quality_->addItems(QUALITIES());
    const QString preset = args.quality == QStringLiteral("audio") ? QStringLiteral("audio (mp3)") : args.quality;
    // A height the page offers beyond the usual ones (the browser's quality chooser lists what
    // the page has: 1440p, 240p…) joins the list in its place rather than falling back to best.
    if (!QUALITIES().contains(preset) &&
        QRegularExpression(QStringLiteral("^[1-9][0-9]{1,4}p$")).match(preset).hasMatch()) {
        const int height = preset.chopped(1).toInt();
        int at = 1;
        while (at < quality_->count() && quality_->itemText(at).endsWith(QLatin1Char('p')) &&
               quality_->itemText(at).chopped(1).toInt() > height)
            ++at;
        quality_->insertItem(at, preset);
    }
    quality_->setCurrentIndex(std::max(0, quality_->findText(preset)));

    // 9. Badge and size.
    badge_ = new QLabel;
    badge_->setFixedSize(60, 60);
    badge_->setAlignment(Qt::AlignCenter);
    size_label_ = new QLabel(size_ > 0 ? human_size(size_) : DASH);
    size_label_->setAlignment(Qt::AlignCenter);
    size_label_->setStyleSheet(SIZE_STYLE);
    _style_badge();

    // 10. Layout.
    auto* form = new QVBoxLayout;
    form->setSpacing(8);
    form->addWidget(captioned(QStringLiteral("URL"), url_));
    form->addWidget(captioned(QStringLiteral("Category"), nullptr, field_row(category_, add_category_)));
    form->addWidget(captioned(QStringLiteral("Save As"), nullptr, field_row(save_as_, browse_)));
    form->addWidget(remember_);
    form->addWidget(folder_);
    if (video_)
        form->addWidget(captioned(QStringLiteral("Quality"), quality_));
    else
        quality_->hide();
    form->addWidget(captioned(QStringLiteral("Description"), description_));
    if (video_)
        checksum_->hide();
    else
        form->addWidget(captioned(QStringLiteral("Checksum"), checksum_));

    auto* right = new QVBoxLayout;
    right->addStretch(1);
    right->addWidget(badge_, 0, Qt::AlignHCenter);
    right->addSpacing(8);
    right->addWidget(size_label_);
    right->addStretch(1);

    auto* body = new QHBoxLayout;
    body->addLayout(form, 1);
    body->addSpacing(14);
    body->addLayout(right);

    later_ = new QPushButton(QStringLiteral("Download Later"));
    start_ = new QPushButton(QStringLiteral("Start Download"));
    cancel_ = new QPushButton(QStringLiteral("Cancel"));
    start_->setObjectName(QLatin1String(PRIMARY_OBJECT_NAME));
    // Enter means Start Download wherever the focus is.
    later_->setAutoDefault(false);
    cancel_->setAutoDefault(false);
    start_->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(later_);
    buttons->addWidget(start_);
    buttons->addWidget(cancel_);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(14, 12, 14, 12);
    root->setSpacing(10);
    root->addLayout(body);
    root->addLayout(buttons);

    connect(later_, &QPushButton::clicked, this, [this] { _finish(false); });
    connect(start_, &QPushButton::clicked, this, [this] { _finish(true); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(add_category_, &QPushButton::clicked, this, &DownloadInfoDialog::_add_category);
    connect(browse_, &QPushButton::clicked, this, &DownloadInfoDialog::_browse);
    // Nothing starts with a checksum that is not one.
    const auto allow_finish = [this](bool ok) {
        start_->setEnabled(ok);
        later_->setEnabled(ok);
    };
    allow_finish(checksum_->valid());
    connect(checksum_, &ChecksumField::validity_changed, this, allow_finish);

    // 11. Reactions.
    connect(category_, &QComboBox::currentIndexChanged, this, &DownloadInfoDialog::_on_category_changed);
    // A pick of the user's own (activated comes only from the user) outlives later guesses.
    connect(category_, &QComboBox::activated, this, [this] { category_chosen_ = true; });
    connect(save_as_, &QComboBox::editTextChanged, this, &DownloadInfoDialog::_on_path_edited);
    connect(this, &DownloadInfoDialog::info_ready, this, &DownloadInfoDialog::_on_info_ready, Qt::QueuedConnection);

    // 12. Paths.
    _rebuild_paths();

    // 13, 14. Link edits and the first probe.
    if (args.editable_url) connect(url_, &QLineEdit::editingFinished, this, &DownloadInfoDialog::_on_link_changed);
    if (!link.isEmpty()) _start_probe(link);
}

DownloadInfoDialog::~DownloadInfoDialog() {
    std::lock_guard g(probes_->lock);
    probes_->box = nullptr;
    probes_->cancel = true;
}

int DownloadInfoDialog::probes_started() const {
    return probes_->counter.load();
}

QString DownloadInfoDialog::current_category() const {
    const QString key = category_->currentData().toString();
    return key.isEmpty() ? Category::OTHER : key;
}

void DownloadInfoDialog::_select_category(const QString& key) {
    int i = category_->findData(key);
    if (i < 0) {
        category_->addItem(category_label(key), key);
        i = category_->count() - 1;
    }
    category_->setCurrentIndex(i);
}

void DownloadInfoDialog::_style_badge() {
    badge_->setText(badge_text(name_, video_));
    badge_->setStyleSheet(
        QStringLiteral("background:%1; color:white; border-radius:14px;font-weight:800; font-size:18px;")
            .arg(badge_color(current_category())));
}

void DownloadInfoDialog::_rebuild_paths() {
    const QString cat = current_category();
    const QString base = default_dir_for(settings_, cat);
    rebuilding_ = true;
    {
        const QSignalBlocker block(save_as_);
        save_as_->clear();
        QStringList added;
        const QString first = join_path(base, name_);
        added << first;
        for (const QString& dir : recent_dirs(settings_)) {
            const QString p = join_path(dir, name_);
            if (!added.contains(p)) added << p;
        }
        save_as_->addItems(added);
        save_as_->setEditText(first);
    }
    rebuilding_ = false;
    path_edited_ = false;
    folder_->setText(with_separator(base));
    remember_->setText(QStringLiteral("Remember this path for \"%1\" category").arg(category_label(cat)));
}

void DownloadInfoDialog::_on_category_changed() {
    _style_badge();
    if (!path_edited_) _rebuild_paths();
}

void DownloadInfoDialog::_on_path_edited() {
    if (!rebuilding_) path_edited_ = true;
}

void DownloadInfoDialog::_on_link_changed() {
    const QString link = url_->text().trimmed();
    if (link.isEmpty() || link == last_link_) return;  // focus moving away without an edit
    last_link_ = link;
    if (!path_edited_) {
        name_ = guess_filename_from_url(link).trimmed();
        if (!category_chosen_) _select_category(categorize(name_));
        _rebuild_paths();
        _style_badge();
    }
    if (!video_) _start_probe(link);
}

void DownloadInfoDialog::_start_probe(const QString& link) {
    const int token = ++probes_->counter;
    QVariantMap headers;
    for (const auto& [name, value] : options_.headers.value_or(QMap<QString, QString>()).asKeyValueRange())
        headers.insert(name, value);
    const bool video = video_;
    std::shared_ptr<ProbeShared> shared = probes_;
    QThread* t = QThread::create([shared, token, link, headers, video] {
        QString name;
        qint64 size = 0;
        if (video) {
            std::tie(name, size) = probe_video_title(link, headers, &shared->cancel);
        } else {
            std::tie(name, size) = probe_remote_file(link, headers);
        }
        std::lock_guard g(shared->lock);
        // Only the newest probe of a box that is still open speaks.
        if (shared->box && shared->counter.load() == token) emit shared->box->info_ready(name, size, token);
    });
    t->setObjectName(QStringLiteral("dlbox-probe"));
    connect(t, &QThread::finished, t, &QObject::deleteLater);
    t->start();
}

void DownloadInfoDialog::_on_info_ready(const QString& name, qint64 size, int token) {
    // A result for a link the user has since replaced is dropped here too.
    if (token != probes_->counter.load()) return;
    if (size > 0) {
        size_ = size;
        size_label_->setText(human_size(size));
    }
    if (name.trimmed().isEmpty() || path_edited_) return;
    // A server's name may carry folder parts or characters no file system takes.
    name_ = video_ ? name.trimmed() : sanitize_filename(name.trimmed());
    if (!category_chosen_) _select_category(video_ ? Category::VIDEO : categorize(name_));
    _rebuild_paths();
    _style_badge();
}

void DownloadInfoDialog::_add_category() {
    bool ok = false;
    const QString text = QInputDialog::getText(this, QStringLiteral("New category"), QStringLiteral("Category name:"),
                                               QLineEdit::Normal, QString(), &ok);
    if (!ok || text.trimmed().isEmpty()) return;
    const QString key = add_custom_category(settings_, text);
    if (key.isEmpty()) return;
    category_chosen_ = true;
    _select_category(key);
}

void DownloadInfoDialog::_browse() {
    const QString current = save_as_->currentText();
    const QString start = current.isEmpty() ? default_dir_for(settings_, current_category()) : current;
    const QString picked = QFileDialog::getSaveFileName(this, QStringLiteral("Save As"), start);
    if (picked.isEmpty()) return;
    save_as_->setEditText(QDir::toNativeSeparators(picked));
    path_edited_ = true;
    const QString last = resolve_output(picked, false, true).second.value_or(QString());
    if (!last.isEmpty()) name_ = last;
    _style_badge();
}

void DownloadInfoDialog::_finish(bool start) {
    const QString link = url_->text().trimmed();
    if (link.isEmpty()) {
        url_->setFocus();
        return;
    }
    if (!checksum_->valid()) {
        checksum_->edit()->setFocus();
        return;
    }
    auto [out_dir, filename] = resolve_output(save_as_->currentText().trimmed(), video_, path_edited_);
    const QString cat = current_category();
    if (out_dir.isEmpty()) out_dir = default_dir_for(settings_, cat);
    // A typed name is made safe like any other; the folder part is the user's choice.
    if (filename) filename = sanitize_filename(*filename);
    if (remember_->isChecked()) remember_dir(settings_, cat, out_dir);
    add_recent_dir(settings_, out_dir);

    AddRequest r;
    r.url = link;
    r.type = type_;
    r.out_dir = out_dir;
    r.filename = filename;
    r.category = cat;
    r.category_chosen = category_chosen_;
    // The row shows what the box showed until the engine reports: its name (a video's title
    // while the video engine still names the file) and its size.
    if (!filename && !name_.isEmpty()) r.shown_name = name_;
    r.total_bytes = size_;
    r.options = options_;
    QString quality = quality_->currentText();
    if (quality.startsWith(QStringLiteral("audio"))) quality = QStringLiteral("audio");
    r.options.quality = quality;
    const QString description = description_->text().trimmed();
    if (!description.isEmpty()) r.options.description = description;
    // Stored as "<algorithm>:<lower-case hex>" whatever form it was typed in; an emptied field
    // takes back what a hand-over gave.
    if (const auto sum = checksum_->checksum())
        r.options.checksum = sum->text();
    else
        r.options.checksum.reset();
    r.autostart = start;
    result_ = std::move(r);
    accept();
}

}  // namespace tolv
