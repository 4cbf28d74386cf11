#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace tolv {

class PartClaim;

// What a download that has all its bytes leaves in place of its resume journal (".part.meta"
// beside the final name) until the manager has stored the job as completed: the job, where its
// file is and how long it is, and, while the manager files it into a category folder, where it
// goes. A run cut off anywhere in between is finished from it by the next one, which fetches
// nothing.
struct FinishRecord {
    qint64 job = 0;
    qint64 total = 0;   // the finished file's length
    QString file;       // where the download put the file
    QString category;   // the category the engine settled on with the file's name ("" unknown)
    QString moving_to;  // where the file is being moved ("" when no move is under way)

    // {"finished": true, "job", "total", "file"} in that order, then "category" and "moving_to"
    // when set.
    QByteArray to_json() const;
    // Absent when the text is not such a record (a journal or a single-stream record is not one).
    static std::optional<FinishRecord> parse(const QByteArray& text);
};

// The record of a download whose final file is `final_path`.
QString finish_record_path(const QString& final_path);

// The record at `path`: absent when it is missing, no regular file or no finish record.
std::optional<FinishRecord> read_finish_record(const QString& path);
// Writes `rec` over whatever is at `path` in one replace step; false (logged) when that failed.
bool write_finish_record(const QString& path, const FinishRecord& rec);
// The same for a run that may still hold its partial file's claim: the claim file itself
// becomes the record where the system allows it (one file fewer made and removed per download),
// else (or without a claim) the record is written as above.
bool write_finish_record(const QString& path, const FinishRecord& rec, PartClaim* claim);

// A finished file found by its record: where it is, and the record's category.
struct FinishedFile {
    QString path;
    QString category;
};

// Where the finished file of job `job_id` is by the record at `record_path`: at its destination
// when a move was under way and has happened, else where the download put it. A record written
// just before the partial file was renamed into place finishes that rename first (under the
// partial file's claim, so no live writer is overtaken). Absent when the record is missing or
// another job's, or no file of its length is where it says (the job then runs as usual).
std::optional<FinishedFile> locate_finished(const QString& record_path, qint64 job_id);

}  // namespace tolv
