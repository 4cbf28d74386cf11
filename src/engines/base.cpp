#include "engines/base.h"

#include <algorithm>
#include <chrono>

#include "core/errors.h"
#include "core/logging.h"

namespace tolv {

BaseEngine::BaseEngine(Job j, LaunchParams l, QObject* parent)
    : QThread(parent), job(std::move(j)), launch(std::move(l)), job_id(job.id), flags_(std::make_shared<Flags>()) {}

BaseEngine::~BaseEngine() = default;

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
    max_connections_ = std::max(connections, 1);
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

}  // namespace tolv
