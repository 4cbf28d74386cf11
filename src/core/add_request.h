#pragma once

#include <optional>

#include <QMetaType>
#include <QString>

#include "core/job.h"

namespace tolv {

// What someone asks to have downloaded: the browser's hand-over, the Download box, the Add
// dialog and the clipboard all say it this way, and DownloadManager::add takes it.
struct AddRequest {
    QString url{};
    std::optional<JobType> type{};          // none: the link decides
    std::optional<QString> out_dir{};       // none or empty: the download folder
    std::optional<QString> filename{};      // none or empty: the engine names the file
    std::optional<QString> category{};      // none or empty: derived from the name or the link
    bool category_chosen = false;           // the user picked `category`: no engine's guess replaces it
    std::optional<QString> shown_name{};    // the name shown for a job without `filename` (display only)
    qint64 total_bytes = 0;                 // the size already learned, 0 when unknown
    std::optional<QString> scheduled_at{};  // UTC "yyyy-MM-ddTHH:mm:ssZ"; none: no start time
    JobOptions options{};                   // stored with the job as given
    bool autostart = true;                // false: added, but the queue does not start it now

    bool operator==(const AddRequest&) const = default;
};

}  // namespace tolv

Q_DECLARE_METATYPE(tolv::AddRequest)
