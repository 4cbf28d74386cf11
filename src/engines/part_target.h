#pragma once

#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include "engines/segment_journal.h"
#include "platform/claim_file.h"

namespace tolv {

// Largest resume journal read: a real one is a few KiB (at most 64 segments and a link).
inline constexpr qint64 MAX_JOURNAL_BYTES = 1048576;

// A download's claim on its partial file for the whole run: the lock file "<partial>.lock"
// beside it, which holds across threads, processes and program instances. A claim left behind
// by a process that died is taken over.
class PartClaim {
  public:
    PartClaim();
    ~PartClaim();
    PartClaim(const PartClaim&) = delete;
    PartClaim& operator=(const PartClaim&) = delete;

    // Claims the partial file at `partial_path` (releasing any earlier claim first); false when
    // another writer holds it.
    bool claim(const QString& partial_path);
    // The claim file becomes the record at `record_path` (see platform::ClaimFile::settle_as).
    bool settle_as(const QString& record_path, const QByteArray& text);
    void release();
    bool held() const;

  private:
    platform::ClaimFile lock_;
};

// The text of the small record file at `path` (a journal, a single-stream or finish record):
// absent when it is missing, larger than MAX_JOURNAL_BYTES or no regular file (a symbolic link
// is never read).
std::optional<QByteArray> read_record_text(const QString& path);

// The resume journal at `path`: absent when it is missing, unreadable, malformed, larger than
// MAX_JOURNAL_BYTES or no regular file (a symbolic link is never read).
std::optional<Journal> read_journal_file(const QString& path);

// What a download over one stream keeps beside its partial file, where a segmented one keeps
// its journal (".part.meta"): the validators of the file its bytes came from. Its presence also
// says the partial file is this download's.
struct StreamRecord {
    QString url;
    qint64 total = 0;  // the file's size as the server gave it (0: unknown)
    QString etag, last_modified;

    // {"url", "stream": true, "total"} in that order, then "etag" or "last_modified" when known.
    QByteArray to_json() const;
    // Absent when the text is not such a record (a segmented journal is not one).
    static std::optional<StreamRecord> parse(const QByteArray& text);
};
// The record at `path`, read as read_journal_file reads a journal.
std::optional<StreamRecord> read_stream_record(const QString& path);

// Where a download of `name` into `folder` goes.
struct Target {
    QString path;           // the final file's path (the partial file is path + ".part")
    bool finished = false;  // the file there is this download, complete: only its journal was left
};

// Chooses the final path for `name` in `folder` and claims its partial file in `claim`.
// The name itself is used when no other job holds it (`taken`: names other jobs of this folder
// hold) and its partial file can be claimed, and either that partial file is this download's
// (it is resumed) or neither it nor a file of that name exists. A partial file is this
// download's when its journal (of the partial file's length) or single-stream record lies beside
// it, or its claim was left by a run that died before it wrote either; a link (symbolic, or a
// file with more than one name) there is planted and replaced. Any other file at that name is
// someone else's and is left alone. A file of that name that is complete at `total` bytes, with
// the journal of a finished transfer left beside it and no partial file, is this download done.
// Otherwise the first "stem (i).ext" that exists in no form (no file, no partial file), is not
// taken and can be claimed. `claim` holds the chosen partial file on return.
Target choose_target(const QString& folder, const QString& name, qint64 total, const QStringList& taken,
                     PartClaim& claim);

}  // namespace tolv
