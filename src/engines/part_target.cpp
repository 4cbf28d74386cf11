#include "engines/part_target.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "core/helpers.h"
#include "core/json_input.h"
#include "platform/fs.h"
#include "platform/part_file.h"
#include "platform/small_file.h"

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
    const auto text = read_record_text(base + META);
    if (!text) return false;
    // A single stream's record left beside its finished file, for a file of that size.
    if (const auto rec = StreamRecord::parse(*text)) return rec->total == total && platform::file_length(base) == total;
    const std::optional<Journal> j = Journal::parse(*text);
    if (!j || j->total != total || platform::file_length(base) != total) return false;
    return std::all_of(j->segments.begin(), j->segments.end(), [](const Segment& g) { return g.finished(); });
}

// The partial file at `base` + ".part" belongs to this download (see choose_target).
bool partial_is_ours(const QString& base) {
    const QString part = base + PART;
    const QFileInfo fi(part);
    const qint64 length = platform::file_length(part);  // -1 for a link or a file of several names
    if (fi.isSymLink() || (fi.isFile() && length < 0)) return true;  // planted: replaced, never written through
    if (length < 0) return false;                                    // a folder, or anything else
    if (const auto text = read_record_text(base + META)) {
        if (const auto j = Journal::parse(*text); j && j->total == length) return true;
        if (StreamRecord::parse(*text)) return true;
    }
    // A run that died before its first journal leaves its claim file behind (a live one holds it).
    return entry_exists(part + QStringLiteral(".lock"));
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

bool PartClaim::settle_as(const QString& record_path, const QByteArray& text) {
    return lock_.settle_as(record_path, text);
}

void PartClaim::release() {
    lock_.release();
}

bool PartClaim::held() const {
    return lock_.held();
}

std::optional<QByteArray> read_record_text(const QString& path) {
    // A link is never followed to a record: what it points at is nobody's journal.
    if (QFileInfo(path).isSymLink()) return std::nullopt;
    return platform::read_small_file(path, MAX_JOURNAL_BYTES).bytes;
}

std::optional<Journal> read_journal_file(const QString& path) {
    const auto text = read_record_text(path);
    return text ? Journal::parse(*text) : std::nullopt;
}

QByteArray StreamRecord::to_json() const {
    nlohmann::ordered_json j;
    j["url"] = url.toStdString();
    j["stream"] = true;
    j["total"] = total;
    if (!etag.isEmpty())
        j["etag"] = etag.toStdString();
    else if (!last_modified.isEmpty())
        j["last_modified"] = last_modified.toStdString();
    return QByteArray::fromStdString(j.dump());
}

std::optional<StreamRecord> StreamRecord::parse(const QByteArray& text) {
    const auto j = parse_json_input(text);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto stream = j.find("stream");
    const auto total = j.find("total");
    if (stream == j.end() || !stream->is_boolean() || !stream->get<bool>() || total == j.end() ||
        !total->is_number_integer() || total->get<qint64>() < 0)
        return std::nullopt;
    StreamRecord out;
    out.total = total->get<qint64>();
    if (const auto v = j.find("url"); v != j.end() && v->is_string()) out.url = QString::fromStdString(v->get<std::string>());
    if (const auto v = j.find("etag"); v != j.end() && v->is_string())
        out.etag = QString::fromStdString(v->get<std::string>());
    if (const auto v = j.find("last_modified"); v != j.end() && v->is_string())
        out.last_modified = QString::fromStdString(v->get<std::string>());
    return out;
}

std::optional<StreamRecord> read_stream_record(const QString& path) {
    const auto text = read_record_text(path);
    return text ? StreamRecord::parse(*text) : std::nullopt;
}

Target choose_target(const QString& folder, const QString& name, qint64 total, const QStringList& taken,
                     PartClaim& claim) {
    const QString base = QDir(folder).filePath(name);
    auto held_by_other_job = [&](const QString& path) { return taken.contains(QFileInfo(path).fileName(), FS_CASE); };
    if (!held_by_other_job(base)) {
        if (entry_exists(base + PART)) {
            if (partial_is_ours(base) && claim.claim(base + PART)) return {base, false};
        } else if (!entry_exists(base)) {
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
