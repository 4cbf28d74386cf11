#pragma once

#include <optional>

#include <QString>

#include "core/job.h"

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

}  // namespace tolv::test
