#include "engines/base.h"

#include <algorithm>
#include <chrono>

#include <QFileInfo>

#include "core/errors.h"
#include "core/logging.h"
#include "platform/thread_order.h"

namespace tolv {

BaseEngine::BaseEngine(Job j, LaunchParams l, QObject* parent)
    : QThread(parent), job(std::move(j)), launch(std::move(l)), job_id(job.id), flags_(std::make_shared<Flags>()) {}

BaseEngine::~BaseEngine() = default;

bool BaseEngine::wait(QDeadlineTimer deadline) {
    if (!QThread::wait(deadline)) return false;
    platform::taken_over(this);
    return true;
}

void EngineFlag::set() {
    value_.store(true, std::memory_order_release);
}
void EngineFlag::clear() {
    value_.store(false, std::memory_order_release);
}

void BaseEngine::notify() {
    std::lock_guard g(flags_->lock);
    flags_->changed.notify_all();
}

void BaseEngine::pause() {
    flags_->pause.set();
    notify();
}

void BaseEngine::resume() {
    flags_->pause.clear();
    notify();
}

void BaseEngine::set_speed_limit(qint64) {}

void BaseEngine::set_max_connections(int connections) {
    flags_->max_connections = std::max(connections, 1);
}

void BaseEngine::stop() {
    flags_->stop.set();
    flags_->pause.clear();
    notify();
}

bool BaseEngine::wait_if_paused() {
    std::unique_lock lk(flags_->lock);
    while (flags_->pause.is_set()) {
        if (flags_->stop.is_set()) return false;
        // A bounded wait keeps the 0.1 s promise even if a flag is changed without notify().
        flags_->changed.wait_for(lk, std::chrono::milliseconds(100));
    }
    return !flags_->stop.is_set();
}

bool BaseEngine::sleep_unless_stopped(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lk(flags_->lock);
    while (!flags_->stop.is_set()) {
        if (flags_->changed.wait_until(lk, deadline) == std::cv_status::timeout) break;
    }
    return !flags_->stop.is_set();
}

void BaseEngine::share_flags_with(BaseEngine& other) {
    other.flags_ = flags_;
}

void BaseEngine::_run() {
    throw RuntimeError(std::string("_run is not implemented by this engine"));
}

void BaseEngine::run() {
    // What the thread does up to its very end is ordered before what follows wait() (above).
    platform::handed_over_at_thread_end(this);
    try {
        _run();
    } catch (...) {
        const QString text = describe_failure(std::current_exception());
        if (!is_stopping()) {
            emit sig_error(job_id, text);
        } else {
            get_logger("engine")->info("job {}: failure after stop ignored: {}", job_id, text.toStdString());
        }
    }
}

FileCheck check_finished_file(BaseEngine& engine, qint64 job_id, const QString& path, const Checksum& sum,
                              QString& failure) {
    auto log = get_logger("engine");
    const std::string algorithm = algorithm_name(sum.algorithm).toStdString();
    log->info("job {}: verifying the {} of {}", job_id, algorithm, path.toStdString());
    // Every byte is in: the last report of the transfer may have come before the last of them.
    const qint64 size = QFileInfo(path).size();
    ProgressEvent verifying = ProgressEvent::report(size, size, 100.0, 0, 0);
    verifying.verifying = true;
    emit engine.sig_progress(job_id, verifying);
    const FileHash h = hash_file(path, sum.algorithm, [&engine] { return engine.is_stopping() || engine.is_paused(); });
    if (h.stopped) {
        if (engine.is_stopping())
            emit engine.sig_stopped(job_id);
        else
            emit engine.sig_paused(job_id);
        return FileCheck::INTERRUPTED;
    }
    if (!h.ok) {
        failure = QStringLiteral("OSError: ") + h.error;
        return FileCheck::FAILED;
    }
    if (h.hex != sum.hex) {
        log->warn("job {}: {} of {} is {}, expected {}", job_id, algorithm, path.toStdString(), h.hex.toStdString(),
                  sum.hex.toStdString());
        failure = checksum_mismatch_text(sum, h.hex);
        return FileCheck::FAILED;
    }
    log->info("job {}: the {} matches", job_id, algorithm);
    return FileCheck::MATCHES;
}

}  // namespace tolv
