#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QMetaType>
#include <QString>

#include "core/segment.h"
#include "platform/thread_order.h"

// What an engine reports, as values. A progress report carries only what the engine knows at
// that moment: every field is optional, and a consumer copies the fields present and leaves the
// rest as they were.
namespace tolv {

struct ProgressEvent {
    std::optional<QString> filename{};  // the file's final base name as the engine settled it
    std::optional<QString> category{};  // the category key of that name
    std::optional<qint64> downloaded_bytes{};
    std::optional<qint64> total_bytes{};  // 0 while the size is unavailable
    std::optional<double> progress{};     // percent, 0.0 to 100.0
    std::optional<qint64> speed_bps{};
    std::optional<qint64> eta_seconds{};             // 0 when no estimate can be made
    std::optional<std::vector<Segment>> segments{};  // the segmented transfer's table
    bool merging = false;                            // the media is fetched and being post-processed (video engine)
    bool verifying = false;  // every byte is in and the file is being hashed against its checksum
    // Last: a copy sent to another thread through a queued signal is ordered before its reader's
    // taken() for a thread checker (platform/thread_order.h). Compares equal, holds nothing.
    platform::CopyHandOver hand_over{};

    // The transfer's figures, as every engine reports them while bytes arrive.
    static ProgressEvent report(qint64 downloaded, qint64 total, double percent, qint64 speed, qint64 eta) {
        ProgressEvent p;
        p.downloaded_bytes = downloaded;
        p.total_bytes = total;
        p.progress = percent;
        p.speed_bps = speed;
        p.eta_seconds = eta;
        return p;
    }

    bool operator==(const ProgressEvent&) const = default;
};

// The terminal events, and a log record a download child passes on to its parent.
struct DoneEvent {
    QString path;
    bool operator==(const DoneEvent&) const = default;
};
struct ErrorEvent {
    QString msg;
    bool operator==(const ErrorEvent&) const = default;
};
struct PausedEvent {
    bool operator==(const PausedEvent&) const = default;
};
struct StoppedEvent {
    bool operator==(const StoppedEvent&) const = default;
};
struct LogEvent {
    std::string level;  // "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"
    std::string logger;
    std::string msg;  // as the record was written (not necessarily valid UTF-8)
    bool operator==(const LogEvent&) const = default;
};

using EngineEvent = std::variant<ProgressEvent, DoneEvent, ErrorEvent, PausedEvent, StoppedEvent, LogEvent>;

// Done, error, paused and stopped end a run: nothing follows one of them.
inline bool is_final(const EngineEvent& ev) {
    return !std::holds_alternative<ProgressEvent>(ev) && !std::holds_alternative<LogEvent>(ev);
}

}  // namespace tolv

Q_DECLARE_METATYPE(tolv::ProgressEvent)
