/*
 * Holds the closing steps of an HTTP run and the buffer sizes its connections use. A complete
 * partial file is first hashed by verify_partial, then renamed by move_into_place, which does no
 * checking itself, so the order is up to the caller. Both work from the paths and the checksum in
 * the HttpRun.
 */
#include "engines/http_run.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>

#include "core/categories.h"
#include "core/errors.h"
#include "core/helpers.h"
#include "core/logging.h"
#include "engines/finish_record.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tolv {

QString HttpRun::folder() const {
    return QFileInfo(final_path).absolutePath();
}

bool verify_partial(const HttpRun& run) {
    if (!run.checksum) return true;
    QString failure;
    switch (check_finished_file(run.engine, run.job_id(), run.partial_path, *run.checksum, failure)) {
        case FileCheck::MATCHES:
            return true;
        case FileCheck::FAILED:
            emit run.engine.sig_error(run.job_id(), failure);
            return false;
        case FileCheck::INTERRUPTED:
            // Nothing is emitted here, unlike for a failed check.
            return false;
    }
    return false;
}

QString move_into_place(const HttpRun& run, qint64 length) {
    // Settled before the record is written, because the record must name the path the file really
    // ends at.
    QString target = run.final_path;
    if (QFileInfo::exists(target)) {
        target = unique_path(target);
        get_logger("http")->info("job {}: {} exists already; keeping it and saving as {}", run.job_id(),
                                 run.final_path.toStdString(), target.toStdString());
    }
    // Without the record a run cut off after the rename would find a file it cannot vouch for;
    // the rename goes ahead all the same (that run then only fetches the file again).
    write_finish_record(run.journal_path,
                        FinishRecord{run.job_id(), length, target, categorize(QFileInfo(target).fileName()), QString()},
                        run.claim);
    platform::kill_point("finish-recorded");
    // On failure the data is still under its partial name, though the finish record has already
    // been attempted.
    if (!platform::replace_file(run.partial_path, target))
        throw TolvError("OSError", QStringLiteral("could not rename %1 to %2").arg(run.partial_path, target));
    platform::kill_point("finish-renamed");
    return target;
}

QString no_space_text(const QString& folder) {
    return QStringLiteral("Not enough disk space in %1 \u2014 free some space, then resume the download.")
        .arg(QDir::toNativeSeparators(folder));
}

qint64 piece_bytes(int connections) {
    // Keeps the sum near 2 MiB: 8 x 262144, 16 x 131072, 32 x 65536. Above 32 the floor holds and
    // the sum grows. The first branch also keeps 0 out of the division.
    return connections <= 8 ? CHUNK : std::max<qint64>(65536, 2097152 / connections);
}

long receive_buffer_bytes(int connections) {
    // Same scheme with a 512 KiB sum: 16 connections get 32768 each, 32 get the floor of 16384.
    return connections <= 8 ? 65536L : std::max(16384L, 524288L / connections);
}

}  // namespace tolv
