#pragma once

#include <optional>

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QString>

#include "core/job.h"
#include "engines/finish_record.h"

namespace tolv::test {

// An HTTP job for `url` saved into `dir`, as the tests start it.
inline Job http_job(const QString& url, const QString& dir, int connections = 4,
                    std::optional<QString> filename = std::nullopt, JobOptions options = {}, qint64 id = 42) {
    Job j;
    j.id = id;
    j.url = url;
    j.output_path = dir;
    j.connections = connections;
    j.filename = std::move(filename);
    j.options = std::move(options);
    return j;
}

// What a finished download leaves until the manager has stored the job as done: beside the name
// it was saved as (`saved_as`, the file itself unless it took a free name at the end), the finish
// record of job `job_id` naming `file` at `total` bytes, and no partial file.
inline ::testing::AssertionResult left_finish_record(const QString& file, qint64 job_id, qint64 total,
                                                     const QString& saved_as = QString()) {
    const QString base = saved_as.isEmpty() ? file : saved_as;
    const auto rec = read_finish_record(finish_record_path(base));
    if (!rec) return ::testing::AssertionFailure() << "no finish record beside " << base.toStdString();
    if (rec->job != job_id || rec->file != file || rec->total != total || !rec->moving_to.isEmpty())
        return ::testing::AssertionFailure() << "finish record " << rec->to_json().toStdString();
    if (QFileInfo::exists(base + QStringLiteral(".part")))
        return ::testing::AssertionFailure() << "the partial file is still there";
    return ::testing::AssertionSuccess();
}

}  // namespace tolv::test
