#include "engines/part_target.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/helpers.h"
#include "platform/fs.h"
#include "platform/part_file.h"

namespace tolv {

namespace {

#ifdef _WIN32
constexpr Qt::CaseSensitivity FS_CASE = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity FS_CASE = Qt::CaseSensitive;
#endif

const QString PART = QStringLiteral(".part");
const QString META = QStringLiteral(".part.meta");

// Anything at `path`, a dangling symbolic link included.
bool entry_exists(const QString& path) {
    const QFileInfo fi(path);
    return fi.exists() || fi.isSymLink();
}

// The file at `base` is the finished transfer whose journal was left behind: no partial file,
// a journal with every segment written, and the file at exactly that size (and the size the
// server reports now).
bool finished_here(const QString& base, qint64 total) {
    if (total <= 0 || entry_exists(base + PART)) return false;
    const std::optional<Journal> j = read_journal_file(base + META);
    if (!j || j->total != total || platform::file_length(base) != total) return false;
    return std::all_of(j->segments.begin(), j->segments.end(), [](const Segment& g) { return g.finished(); });
}

}  // namespace

PartClaim::PartClaim() = default;
PartClaim::~PartClaim() {
    release();
}

bool PartClaim::claim(const QString& partial_path) {
    // Held for a whole download, however long: the system gives it up when its process ends.
    return lock_.try_claim(partial_path + QStringLiteral(".lock"));
}

void PartClaim::release() {
    lock_.release();
}

bool PartClaim::held() const {
    return lock_.held();
}

std::optional<Journal> read_journal_file(const QString& path) {
    const QFileInfo fi(path);
    if (fi.isSymLink() || !fi.isFile() || fi.size() > MAX_JOURNAL_BYTES) return std::nullopt;
    // A reading handle that lets the journal's writer replace it meanwhile (Windows).
    const auto text = platform::read_file_shared(path, MAX_JOURNAL_BYTES + 1);
    if (!text || text->size() > MAX_JOURNAL_BYTES) return std::nullopt;
    return Journal::parse(*text);
}

Target choose_target(const QString& folder, const QString& name, qint64 total, const QStringList& taken,
                     PartClaim& claim) {
    const QString base = QDir(folder).filePath(name);
    auto held_by_other_job = [&](const QString& path) { return taken.contains(QFileInfo(path).fileName(), FS_CASE); };
    if (!held_by_other_job(base)) {
        if (entry_exists(base + PART) || !entry_exists(base)) {
            if (claim.claim(base + PART)) return {base, false};
        } else if (finished_here(base, total) && claim.claim(base + PART)) {
            return {base, true};
        }
    }
    // A new name: nothing of it on disk, no other job's, and its partial file ours alone.
    const QString path = unique_path(base, [&](const QString& candidate) {
        return held_by_other_job(candidate) || entry_exists(candidate + PART) || entry_exists(candidate + META) ||
               !claim.claim(candidate + PART);
    });
    return {path, false};
}

}  // namespace tolv
