#include "engines/finish_record.h"

#include <QDir>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "core/fsutil.h"
#include "core/json_input.h"
#include "core/logging.h"
#include "engines/part_target.h"
#include "platform/part_file.h"

namespace tolv {

namespace {

QString text_field(const nlohmann::ordered_json& j, const char* key) {
    const auto v = j.find(key);
    return v != j.end() && v->is_string() ? QString::fromStdString(v->get<std::string>()) : QString();
}

}  // namespace

QByteArray FinishRecord::to_json() const {
    nlohmann::ordered_json j;
    j["finished"] = true;
    j["job"] = job;
    j["total"] = total;
    j["file"] = file.toStdString();
    if (!category.isEmpty()) j["category"] = category.toStdString();
    if (!moving_to.isEmpty()) j["moving_to"] = moving_to.toStdString();
    return QByteArray::fromStdString(j.dump());
}

std::optional<FinishRecord> FinishRecord::parse(const QByteArray& text) {
    const auto j = parse_json_input(text);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto finished = j.find("finished");
    const auto job = j.find("job");
    const auto total = j.find("total");
    if (finished == j.end() || !finished->is_boolean() || !finished->get<bool>() || job == j.end() ||
        !job->is_number_integer() || total == j.end() || !total->is_number_integer() || total->get<qint64>() < 0)
        return std::nullopt;
    FinishRecord out;
    out.job = job->get<qint64>();
    out.total = total->get<qint64>();
    out.file = text_field(j, "file");
    out.category = text_field(j, "category");
    out.moving_to = text_field(j, "moving_to");
    if (out.file.isEmpty()) return std::nullopt;
    return out;
}

QString finish_record_path(const QString& final_path) {
    return final_path + QStringLiteral(".part.meta");
}

std::optional<FinishRecord> read_finish_record(const QString& path) {
    const auto text = read_record_text(path);
    return text ? FinishRecord::parse(*text) : std::nullopt;
}

bool write_finish_record(const QString& path, const FinishRecord& rec) {
    // Not flushed on its own: it replaces the journal whole or not at all for every program on
    // this machine, and the data it vouches for was flushed before it.
    if (atomic_write_file(path, rec.to_json(), false, QString(), /*durable=*/false)) return true;
    get_logger("http")->warn("job {}: could not write {}", rec.job, path.toStdString());
    return false;
}

bool write_finish_record(const QString& path, const FinishRecord& rec, PartClaim* claim) {
    // Not flushed either, for the same reason.
    return (claim && claim->held() && claim->settle_as(path, rec.to_json())) || write_finish_record(path, rec);
}

std::optional<FinishedFile> locate_finished(const QString& record_path, qint64 job_id) {
    const std::optional<FinishRecord> rec = read_finish_record(record_path);
    if (!rec || rec->job != job_id) return std::nullopt;
    const QString suffix = QStringLiteral(".meta");
    if (!record_path.endsWith(suffix)) return std::nullopt;
    const QString partial = record_path.chopped(suffix.size());
    // Taking the partial file's claim (and giving it up with this object) also clears the claim
    // file a run killed after its rename left behind.
    PartClaim claim;
    // A regular file of one name, of the finished length (a link is no finished file of ours).
    auto whole = [&rec](const QString& path) { return !path.isEmpty() && platform::file_length(path) == rec->total; };
    for (const QString& done : {rec->moving_to, rec->file}) {
        if (!whole(done)) continue;
        claim.claim(partial);
        return FinishedFile{done, rec->category};
    }
    // Cut off between the record and the rename: the partial file beside it is the finished file.
    const QFileInfo target(rec->file);
    if (!whole(partial) || target.exists() || target.isSymLink()) return std::nullopt;
    if (!claim.claim(partial) || !whole(partial)) return std::nullopt;
    // QDir::rename neither replaces a file that appeared meanwhile nor falls back to copying.
    if (!QDir().rename(partial, rec->file)) return std::nullopt;
    get_logger("http")->info("job {}: finished moving {} into place", job_id, rec->file.toStdString());
    return FinishedFile{rec->file, rec->category};
}

}  // namespace tolv
