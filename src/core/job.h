#pragma once

#include <optional>

#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <nlohmann/json.hpp>

// One download: the record the manager keeps, the database stores and a download child receives.
namespace tolv {

namespace JobType {
inline const QString HTTP = QStringLiteral("http");
inline const QString YOUTUBE = QStringLiteral("youtube");
inline const QString HLS = QStringLiteral("hls");
}  // namespace JobType

namespace Status {
inline const QString QUEUED = QStringLiteral("queued");
inline const QString SCHEDULED = QStringLiteral("scheduled");
inline const QString DOWNLOADING = QStringLiteral("downloading");
inline const QString MERGING = QStringLiteral("merging");
inline const QString PAUSED = QStringLiteral("paused");
inline const QString COMPLETED = QStringLiteral("completed");
inline const QString FAILED = QStringLiteral("failed");
inline const QString STOPPED = QStringLiteral("stopped");
}  // namespace Status

// Display text of a status; a status outside the table shows as its raw value.
QString status_label(const QString& status);
const QVariantMap& STATUS_LABEL();

// Jobs that occupy a download slot.
bool is_active(const QString& status);
// Statuses for which Resume is offered.
bool is_resumable(const QString& status);
const QSet<QString>& ACTIVE();
const QSet<QString>& RESUMABLE();

// Current UTC time as "%Y-%m-%dT%H:%M:%SZ".
QString now_iso();

struct Job {
    qint64 id = 0;
    QString url;
    QString jtype = JobType::HTTP;
    QString status = Status::QUEUED;
    std::optional<QString> filename;
    QString output_path;
    QString category = QStringLiteral("other");
    qint64 total_bytes = 0;
    qint64 downloaded_bytes = 0;
    double progress = 0.0;
    qint64 speed_bps = 0;
    qint64 eta_seconds = 0;
    int connections = 8;
    QVariantList segments;
    QVariantMap options;
    std::optional<QString> error_message;
    std::optional<QString> scheduled_at;
    QString created_at = now_iso();
    QString updated_at = created_at;

    // The file name when set and not empty, else the link.
    QString display_name() const;

    // Every field by column name; segments and options as JSON text; absent values as null QVariants.
    QVariantMap to_row() const;
    // A job from a database row, with the null rules of the job store.
    static Job from_row(const QVariantMap& row);

    // The job as the JSON object handed to a download child, members in field order.
    nlohmann::ordered_json to_json() const;
    // A job from such an object; unknown members are ignored, missing ones keep their defaults.
    static Job from_json(const nlohmann::ordered_json& obj);
};

// The field names in order (also the database's columns, id first).
const QStringList& JOB_FIELDS();
// The 18 columns a statement may write (every column but id).
const QStringList& WRITABLE_COLUMNS();

// QVariant <-> JSON, keeping integers integral.
nlohmann::ordered_json variant_to_json(const QVariant& v);
QVariant json_to_variant(const nlohmann::ordered_json& j);

}  // namespace tolv
