#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <nlohmann/json.hpp>

#include "core/segment.h"

// One download: the record the manager keeps, the database stores and a download child receives.
namespace tolv {

// How a job is fetched. Stored and sent as "http", "youtube", "hls".
enum class JobType { HTTP, YOUTUBE, HLS };

// Where a job stands. Stored and sent as "queued", "scheduled", "downloading", "merging",
// "paused", "completed", "failed", "stopped".
enum class Status { QUEUED, SCHEDULED, DOWNLOADING, MERGING, PAUSED, COMPLETED, FAILED, STOPPED };

inline size_t qHash(Status s, size_t seed = 0) noexcept {
    return ::qHash(static_cast<int>(s), seed);
}

// The stored text of a type or status, and back (nothing for a text outside the table).
QString to_text(JobType type);
QString to_text(Status status);
std::optional<JobType> job_type_from_text(QStringView text);
std::optional<Status> status_from_text(QStringView text);

// Display text of a status.
QString status_label(Status status);
const QMap<Status, QString>& STATUS_LABEL();

// Jobs that occupy a download slot.
bool is_active(Status status);
// Statuses for which Resume is offered.
bool is_resumable(Status status);
const QSet<Status>& ACTIVE();
const QSet<Status>& RESUMABLE();

// Current UTC time as "%Y-%m-%dT%H:%M:%SZ".
QString now_iso();

// What is stored with a job besides its columns: the "options" object, member for member. A
// member that was never set stays absent when written back; members this version does not know
// are kept as they came and written back with the rest.
struct JobOptions {
    std::optional<QString> quality{};                  // "quality": the video format choice
    std::optional<QMap<QString, QString>> headers{};   // "headers": request headers from the browser
    std::optional<nlohmann::ordered_json> cookies{};   // "cookies": the browser's cookie records (an array)
    std::optional<QString> description{};             // "description": the user's note (stored only)
    std::optional<QString> checksum{};                // "checksum": "<algorithm>:<lower-case hex>" the file must match
    std::optional<bool> ytdlp_fallback{};              // "_ytdlp_fallback": an HTTP link that was a web page
    std::optional<bool> needs_refresh{};               // "_needs_refresh": the link expired
    std::optional<bool> category_chosen{};             // "_category_chosen": the user picked the category
    std::optional<QString> shown_name{};               // "_shown_name": the name shown when the job was added
    nlohmann::ordered_json extra{};  // any other member, as an object (null while there is none)

    // The format choice, "best" when none was made.
    QString quality_or_best() const;
    bool fallback() const { return ytdlp_fallback.value_or(false); }
    bool refresh() const { return needs_refresh.value_or(false); }
    // A category the user picked is kept; an engine's guess replaces only a detected one.
    bool keeps_category() const { return category_chosen.value_or(false); }

    // The "options" object (members in name order, as earlier versions wrote it).
    nlohmann::ordered_json to_json() const;
    // Options from such an object; a member of the wrong type is kept among `extra`.
    static JobOptions from_json(const nlohmann::ordered_json& obj);

    bool operator==(const JobOptions&) const = default;
};

// What one run of a job gets besides the job: built by the manager at every launch from the
// settings and the other jobs, never stored. A download child receives it inside the job
// line's "options" object, under the keys below.
struct LaunchParams {
    qint64 speed_limit_bps = 0;  // "speed_limit_bps": this download's share of the limit, 0 = none
    bool insecure = false;       // "insecure": TLS certificates are not checked
    QStringList taken_names{};     // "_taken_names": names other jobs of the folder hold
    QString cookies_file{};        // "cookies_file": the user's cookies.txt ("" = none)
    bool use_aria2 = false;      // "use_aria2": the video engine may hand the transfer to aria2c
    QString cookies_from_browser{};  // "cookies_from_browser": the browser whose cookies yt-dlp reads ("" = none)

    // Whether `key` names one of the members below inside "options".
    static bool is_key(std::string_view key);

    // Writes the members into a job line's "options" object.
    void write_into(nlohmann::ordered_json& options) const;
    // The members found in a job line's "options" object (defaults for the missing ones).
    static LaunchParams from_json(const nlohmann::ordered_json& options);

    bool operator==(const LaunchParams&) const = default;
};

struct Job {
    qint64 id = 0;
    QString url;
    JobType jtype = JobType::HTTP;
    Status status = Status::QUEUED;
    std::optional<QString> filename;
    QString output_path;
    QString category = QStringLiteral("other");
    qint64 total_bytes = 0;
    qint64 downloaded_bytes = 0;
    double progress = 0.0;
    qint64 speed_bps = 0;
    qint64 eta_seconds = 0;
    int connections = 8;
    std::vector<Segment> segments;
    JobOptions options;
    std::optional<QString> error_message;
    std::optional<QString> scheduled_at;
    QString created_at = now_iso();
    QString updated_at = created_at;

    // The file name when set and not empty; before the engine names the file, the name shown
    // when the job was added; else the link.
    QString display_name() const;
    // The folder the engines save into: the job's output path, else the default download folder.
    QString save_folder() const;

    // Every field by column name; segments and options as JSON text; absent values as null QVariants.
    QVariantMap to_row() const;
    // A job from a database row, with the null rules of the job store. A type or status outside
    // the tables reads as "http" or "failed".
    static Job from_row(const QVariantMap& row);

    // The job as the JSON object handed to a download child, members in field order.
    nlohmann::ordered_json to_json() const;
    // A job from such an object; unknown members are ignored, missing ones keep their defaults.
    static Job from_json(const nlohmann::ordered_json& obj);
};

// The job's fields, each once: its column (name and SQL declaration) and how its value goes to
// and comes from a database row and a child's JSON object. The table drives the schema, to_row,
// from_row, to_json and from_json; its order is the field order.
enum class JobField {
    id,
    url,
    jtype,
    status,
    filename,
    output_path,
    category,
    total_bytes,
    downloaded_bytes,
    progress,
    speed_bps,
    eta_seconds,
    connections,
    segments,
    options,
    error_message,
    scheduled_at,
    created_at,
    updated_at,
};

struct JobColumn {
    JobField field;
    const char* name;
    const char* sql;                                       // type and constraint in the table
    QVariant (*to_value)(const Job&);                      // the stored value (JSON text, NULL for absent)
    void (*from_value)(Job&, const QVariant&);             // with the null rules of the store
    nlohmann::ordered_json (*to_json)(const Job&);         // the member of the child's object
    void (*from_json)(Job&, const nlohmann::ordered_json&);  // a member of the wrong type changes nothing
};

inline constexpr size_t JOB_FIELD_COUNT = 19;
const std::array<JobColumn, JOB_FIELD_COUNT>& JOB_COLUMNS();
const JobColumn& job_column(JobField field);
// The column of that name, or nullptr.
const JobColumn* job_column(QStringView name);

// The "CREATE TABLE IF NOT EXISTS jobs (...)" statement.
const QString& JOB_SCHEMA();
// The field names in order (also the database's columns, id first).
const QStringList& JOB_FIELDS();
// The 18 columns a statement may write (every column but id).
const QStringList& WRITABLE_COLUMNS();

// The stored values of some of a job's fields, by column name (for Database::update).
QVariantMap job_values(const Job& job, std::initializer_list<JobField> fields);

// The segment table as JSON ({"done","end","start"} per segment) and back; entries that are not
// objects are left out.
nlohmann::ordered_json segments_to_json(const std::vector<Segment>& segments);
std::vector<Segment> segments_from_json(const nlohmann::ordered_json& arr);
// A stored segment table read without a JSON parser, when it has the form this program writes
// (members "start", "end", "done", integers, any order and spacing); nothing for any other text,
// which the general reader above then decides.
std::optional<std::vector<Segment>> segments_from_stored_text(QStringView text);

// QVariant <-> JSON, keeping integers integral (the one conversion between the two).
nlohmann::ordered_json variant_to_json(const QVariant& v);
QVariant json_to_variant(const nlohmann::ordered_json& j);

// The job line a download child reads: the job's object with the run's parameters added to its
// "options"; and both back from such an object.
nlohmann::ordered_json job_line(const Job& job, const LaunchParams& launch);
std::pair<Job, LaunchParams> parse_job_line(const nlohmann::ordered_json& obj);
// The job line as the text a child is sent (without its line end): the same JSON as job_line's
// (invalid UTF-8 replaced), with the run's "options" last and "_taken_names" last in them.
std::string job_line_text(const Job& job, const LaunchParams& launch);

}  // namespace tolv
