#include "engines/resume_store.h"

#include <QFile>
#include <QFileInfo>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/logging.h"
#include "engines/http_probe.h"
#include "engines/part_target.h"
#include "platform/fs.h"

namespace tolv {

namespace {
auto log() {
    return get_logger("http");
}
}  // namespace

JournalChoice choose_journal(const std::optional<Journal>& loaded, qint64 held, qint64 total, const QString& url,
                             const QString& etag, const QString& last_modified, int connections) {
    const bool same = loaded && same_file(loaded->etag, loaded->last_modified, etag, last_modified);
    JournalChoice out;
    out.accepted = loaded && loaded->total == total && held == total && same;
    out.same_file = !loaded || same;
    out.journal = out.accepted ? *loaded
                               : Journal{url, total, plan_segment_list(total, connections), etag,
                                         etag.isEmpty() ? last_modified : QString()};
    if (out.journal.etag.isEmpty() && out.journal.last_modified.isEmpty()) {
        out.journal.etag = etag;
        out.journal.last_modified = etag.isEmpty() ? last_modified : QString();
    }
    return out;
}

ResumeStore::ResumeStore(qint64 job_id, QString journal_path, QString partial_path)
    : job_id_(job_id), journal_path_(std::move(journal_path)), partial_path_(std::move(partial_path)) {}

bool ResumeStore::exists() const {
    return QFileInfo::exists(journal_path_);
}

std::optional<Journal> ResumeStore::_load_meta() const {
    return read_journal_file(journal_path_);
}

JournalChoice ResumeStore::accept(qint64 total, const QString& url, const QString& etag, const QString& last_modified,
                                  int connections) const {
    const std::optional<Journal> loaded = _load_meta();
    const qint64 held = platform::file_length(partial_path_);
    JournalChoice out = choose_journal(loaded, held, total, url, etag, last_modified, connections);
    if (loaded && !out.accepted)
        log()->info("job {}: resume journal discarded (journal total {}, partial file {} bytes, size now {}{})",
                    job_id_, loaded->total, held, total, out.same_file ? "" : ", the file changed on the server");
    return out;
}

bool ResumeStore::flush_partial() {
    if (!sync_handle_.is_open() && !sync_handle_.open(partial_path_, false)) return false;
    if (sync_handle_.sync_data()) return true;
    log()->warn("job {}: could not flush {}: {}", job_id_, partial_path_.toStdString(),
                sync_handle_.error().toStdString());
    return false;
}

void ResumeStore::close_partial() {
    sync_handle_.close();
}

bool ResumeStore::_save_meta(const QByteArray& text, bool vouches, bool durable, bool disk_full) {
    if (journal_path_.isEmpty()) return false;
    // Every byte the journal counts as done was written before its text was taken; it must reach
    // the disk before the journal that vouches for it does. A journal that counts nothing needs
    // no flush.
    if (vouches && !flush_partial()) return false;
    if (atomic_write_file(journal_path_, text, false, QString(), durable)) return true;
    // On a full disk the new journal may only fit in the space of the old one.
    // A crash before the new one is in place costs only a new plan, never wrong bytes.
    if (disk_full && QFile::remove(journal_path_) && atomic_write_file(journal_path_, text, false, QString(), durable))
        return true;
    log()->warn("job {}: could not save {}", job_id_, journal_path_.toStdString());
    return false;
}

void ResumeStore::replace_old(const QByteArray& text) {
    // A new plan counts nothing yet, so its journal needs no flush of the partial file.
    if (!_save_meta(text, false) && !QFile::remove(journal_path_) && exists())
        throw TolvError("OSError", QStringLiteral("could not replace the old resume journal %1").arg(journal_path_));
}

bool ResumeStore::remove() {
    if (!exists() || QFile::remove(journal_path_)) return true;
    log()->warn("job {}: could not delete {}", job_id_, journal_path_.toStdString());
    return false;
}

}  // namespace tolv
