#include "engines/http_run.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>

#include "core/errors.h"
#include "core/helpers.h"
#include "core/logging.h"
#include "platform/fs.h"

namespace tolv {

QString HttpRun::folder() const {
    return QFileInfo(final_path).absolutePath();
}

QString move_into_place(const HttpRun& run) {
    QString target = run.final_path;
    if (QFileInfo::exists(target)) {
        target = unique_path(target);
        get_logger("http")->info("job {}: {} exists already; keeping it and saving as {}", run.job_id(),
                                 run.final_path.toStdString(), target.toStdString());
    }
    if (!platform::replace_file(run.partial_path, target))
        throw TolvError("OSError", QStringLiteral("could not rename %1 to %2").arg(run.partial_path, target));
    return target;
}

QString no_space_text(const QString& folder) {
    return QStringLiteral("Not enough disk space in %1 \u2014 free some space, then resume the download.")
        .arg(QDir::toNativeSeparators(folder));
}

qint64 piece_bytes(int connections) {
    return connections <= 8 ? CHUNK : std::max<qint64>(65536, 2097152 / connections);
}

long receive_buffer_bytes(int connections) {
    return connections <= 8 ? 65536L : std::max(16384L, 524288L / connections);
}

}  // namespace tolv
