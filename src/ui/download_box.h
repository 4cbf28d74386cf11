#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <QDialog>
#include <QStringList>
#include <QVariantMap>

#include "core/add_request.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tolv {
class ChecksumField;
}

namespace tolv {

class Settings;

// What the Download box starts with; every field is optional.
struct DownloadBoxArgs {
    QString url;
    QString filename;                          // a name already known (from the browser); empty lets the box guess
    QString category;                          // a category key to preselect; empty lets the box derive one
    qint64 size = 0;                           // bytes, 0 when unknown
    std::optional<JobType> type;               // handed back unchanged (none: the link decides)
    QString quality = QStringLiteral("best");  // preselected quality
    JobOptions options;                        // handed back (a copy, with additions); its headers go with the probes
    bool editable_url = false;
    bool show_quality = false;  // video mode: the Quality row, and the probe asks for the video's title
};

// The quality choices, in list order.
const QStringList& QUALITIES();

// Category key -> badge background colour; unknown (custom) keys get the colour of "other".
QString badge_color(const QString& category);

// The badge text for a file name: its extension upper-cased and cut to 4 characters, or "MP4"
// in video mode and "FILE" otherwise when there is none.
QString badge_text(const QString& filename, bool video_mode);

// (out_dir, filename) from a save path: the folder part (before the last "\" or "/", "" when
// none) and the last component (absent when empty). In video mode without a user rename the
// filename is absent, so that the video engine names the file after the video's title.
std::pair<QString, std::optional<QString>> resolve_output(const QString& save_path, bool is_video, bool user_renamed);

// The video's title as a safe file name plus ".mp4", and the best format's size, from the
// isolated format probe; ("", 0) when nothing could be learned. Blocks while the probe runs;
// when `cancel` turns true the probe child is ended and ("", 0) comes back.
std::pair<QString, qint64> probe_video_title(const QString& url, const QVariantMap& headers,
                                             const std::atomic<bool>* cancel = nullptr);

// The Download box ("Download File Info"): link, category, full save path, remembered and
// recent folders, quality for media pages, optional description. While open it asks the server
// (or, for a media page, the format probe) for the real name and size in the background. It
// only plans: it creates no folders and adds no job.
class DownloadInfoDialog final : public QDialog {
    Q_OBJECT
  public:
    DownloadInfoDialog(Settings& settings, const DownloadBoxArgs& args, QWidget* parent = nullptr);
    ~DownloadInfoDialog() override;

    // After Start Download or Download Later (autostart false): url, type, out_dir, filename
    // (absent when none), category (and whether the user picked it), the name and size shown,
    // options. Absent when cancelled.
    const std::optional<AddRequest>& result_values() const { return result_; }

    QLineEdit* url_edit() const { return url_; }
    QComboBox* category_combo() const { return category_; }
    QPushButton* add_category_button() const { return add_category_; }
    QComboBox* save_as_combo() const { return save_as_; }
    QPushButton* browse_button() const { return browse_; }
    QCheckBox* remember_check() const { return remember_; }
    QLineEdit* folder_edit() const { return folder_; }
    QLineEdit* description_edit() const { return description_; }
    ChecksumField* checksum_field() const { return checksum_; }
    QComboBox* quality_combo() const { return quality_; }
    QLabel* badge() const { return badge_; }
    QLabel* size_label() const { return size_label_; }
    QPushButton* start_button() const { return start_; }
    QPushButton* later_button() const { return later_; }
    QPushButton* cancel_button() const { return cancel_; }

    bool video_mode() const { return video_; }
    bool path_edited() const { return path_edited_; }
    bool category_chosen() const { return category_chosen_; }
    const QString& working_name() const { return name_; }
    qint64 known_size() const { return size_; }
    // Probes started so far.
    int probes_started() const;
    QString current_category() const;

  signals:
    // A probe result, emitted on the probe thread; `token` says which probe it answers.
    void info_ready(const QString& name, qint64 size, int token);

  private slots:
    void _on_category_changed();
    void _on_path_edited();
    void _on_info_ready(const QString& name, qint64 size, int token);
    void _on_link_changed();
    void _add_category();
    void _browse();
    void _finish(bool start);

  private:
    struct ProbeShared;

    void _select_category(const QString& key);
    void _style_badge();
    void _rebuild_paths();
    void _start_probe(const QString& link);

    Settings& settings_;
    std::optional<JobType> type_;
    JobOptions options_;
    bool video_ = false;
    QString name_;
    qint64 size_ = 0;
    bool path_edited_ = false;
    bool category_chosen_ = false;  // the user picked the category (list or "+")
    bool rebuilding_ = false;
    QString last_link_;
    std::shared_ptr<ProbeShared> probes_;
    std::optional<AddRequest> result_;

    QLineEdit* url_ = nullptr;
    QComboBox* category_ = nullptr;
    QPushButton* add_category_ = nullptr;
    QComboBox* save_as_ = nullptr;
    QPushButton* browse_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QLineEdit* folder_ = nullptr;
    QLineEdit* description_ = nullptr;
    ChecksumField* checksum_ = nullptr;
    QComboBox* quality_ = nullptr;
    QLabel* badge_ = nullptr;
    QLabel* size_label_ = nullptr;
    QPushButton* later_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace tolv
