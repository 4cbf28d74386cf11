#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

#include "engines/segment_journal.h"
#include "platform/part_file.h"

namespace tolv {

// What the journal on disk means for a transfer about to start.
struct JournalChoice {
    Journal journal;        // the accepted journal, or a new plan
    bool accepted = false;  // the journal on disk is resumed
    bool same_file = true;  // a journal that was read names the server's file of now
};

// Whether the journal `loaded` (absent: none readable) resumes a partial file of `held` bytes
// (below 0: none) of the server's file of `total` bytes, whose validators are `etag` and
// `last_modified`; otherwise a new plan over `connections` for `url`. A journal counts only with
// the partial file it describes (the same length: without it its done bytes would be zeros), for
// the same size, and for the same file: one that knows the server's validator counts only while
// the server still gives it (one without counts). The URL is never compared, so a refreshed link
// resumes. A journal from before validators were kept takes the server's from now on.
JournalChoice choose_journal(const std::optional<Journal>& loaded, qint64 held, qint64 total, const QString& url,
                             const QString& etag, const QString& last_modified, int connections);

// The resume journal of one download on disk (".part.meta" beside its partial file): reading it,
// and writing it so that it never vouches for bytes that are not on the disk.
class ResumeStore {
  public:
    ResumeStore(qint64 job_id, QString journal_path, QString partial_path);
    ResumeStore(const ResumeStore&) = delete;
    ResumeStore& operator=(const ResumeStore&) = delete;

    const QString& path() const { return journal_path_; }
    bool exists() const;

    // The journal on disk; absent when it is missing, unreadable or malformed.
    std::optional<Journal> _load_meta() const;
    // The journal acceptance (choose_journal) for the journal and partial file on disk now; a
    // journal that is not accepted is logged as discarded.
    JournalChoice accept(qint64 total, const QString& url, const QString& etag, const QString& last_modified,
                         int connections) const;
    // Writes the journal `text` over the old one in one replace step. A journal that `vouches` for
    // done bytes is written only after the partial file's data reached the disk. `durable` false:
    // the journal itself is not flushed. With `disk_full`, a journal that does not fit beside the
    // old one takes its place. True when it was written; a failure is logged and leaves the old one.
    bool _save_meta(const QByteArray& text, bool vouches, bool durable = true, bool disk_full = false);
    // A new plan's journal over an older one that must never come back (it would vouch for bytes
    // of another plan): written now, or else the old one removed. Throws OSError when it can be
    // neither replaced nor removed (it would be taken for this plan's after a crash).
    void replace_old(const QByteArray& text);
    // Removes the journal; false (logged) when it is there and could not go.
    bool remove();

    // Flushes the partial file's data to the disk; false (logged) when that failed.
    bool flush_partial();
    // Lets go of the partial file (before it is renamed or removed).
    void close_partial();

  private:
    qint64 job_id_;
    QString journal_path_, partial_path_;
    platform::PartFile sync_handle_;  // the handle the partial file is flushed through
};

}  // namespace tolv
