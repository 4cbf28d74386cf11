#include "engines/isolation/isolated_engine.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <QElapsedTimer>

#include "core/logging.h"
#include "engines/isolation/event_codec.h"
#include "engines/real_engine.h"

namespace tolv {

namespace {

// Lets the wrapper run another engine's thread body (with its failure rule) on its own thread.
struct RunAccess : BaseEngine {
    static void run_here(BaseEngine& engine) { (engine.*(&RunAccess::run))(); }
};

// Poll interval of the reading loop: also the latest a queued control line reaches the child.
constexpr int POLL_MS = 50;

}  // namespace

IsolatedEngine::IsolatedEngine(Job j, LaunchParams l, QObject* parent) : BaseEngine(std::move(j), std::move(l), parent) {}

IsolatedEngine::~IsolatedEngine() {
    if (adopted_) end_unused_child(*adopted_);  // handed a child, but never run
}

void IsolatedEngine::adopt_child(std::unique_ptr<ChildProcess> proc) {
    if (!proc) return;
    proc->move_to(this);  // the engine thread drives it from now on
    adopted_ = std::move(proc);
}

void IsolatedEngine::pause() {
    BaseEngine::pause();
    _send(PauseCommand{});
}

void IsolatedEngine::resume() {
    BaseEngine::resume();
    _send(ResumeCommand{});
}

void IsolatedEngine::stop() {
    BaseEngine::stop();
    _send(StopCommand{});
}

void IsolatedEngine::set_speed_limit(qint64 bytes_per_second) {
    bytes_per_second = std::max<qint64>(0, bytes_per_second);
    {
        std::lock_guard g(io_lock_);
        speed_limit_ = bytes_per_second;
        if (in_process_) {
            in_process_->set_speed_limit(bytes_per_second);
            return;
        }
    }
    _send(SpeedLimitCommand{bytes_per_second});
}

void IsolatedEngine::set_max_connections(int connections) {
    connections = std::max(connections, 1);
    // The fall-back engine shares the cap with this one and needs no word of it.
    BaseEngine::set_max_connections(connections);
    {
        std::lock_guard g(io_lock_);
        if (in_process_) return;
    }
    _send(ConnectionsCommand{connections});
}

void IsolatedEngine::_send(const ControlCommand& command) {
    std::lock_guard g(io_lock_);
    // A command given before the child runs is kept and delivered right after the job line.
    if (child_gone_) return;
    pending_ += QByteArray::fromStdString(control_line(command));
}

void IsolatedEngine::_flush_commands() {
    std::lock_guard g(io_lock_);
    if (!child_ || pending_.isEmpty()) return;
    const QByteArray lines = std::exchange(pending_, QByteArray());
    child_->write(lines, 1000);  // a child that has ended makes this fail: ignored
}

bool IsolatedEngine::_handle_line(const QByteArray& raw, std::optional<EngineEvent>& final_event) {
    std::optional<EngineEvent> ev = decode_event_line(raw);
    if (!ev) return false;
    if (const auto* p = std::get_if<ProgressEvent>(&*ev)) {
        emit sig_progress(job_id, *p);
        return false;
    }
    if (const auto* record = std::get_if<LogEvent>(&*ev)) {
        _relay_log(*record);
        return false;
    }
    final_event = std::move(ev);
    return true;
}

void IsolatedEngine::_relay_log(const LogEvent& record) {
    const std::string& logger = record.logger;
    const std::string& msg = record.msg;
    const std::string prefix = "tolv.";
    std::string component = logger.rfind(prefix, 0) == 0 ? logger.substr(prefix.size()) : std::string();
    // Only our own component names ("http", "ytdlp_engine"); anything else is filed under ours.
    const bool plain = !component.empty() && component.size() <= 40 &&
                       std::all_of(component.begin(), component.end(), [](unsigned char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
                       });
    if (!plain) component = "isolated";
    constexpr size_t MAX_MSG = 4000;
    get_logger(component)->log(log_level_from_name(record.level), "{}",
                               msg.size() > MAX_MSG ? msg.substr(0, MAX_MSG) + "..." : msg);
}

void IsolatedEngine::_run() {
    auto log = get_logger("isolated");
    const QByteArray job_line = QByteArray::fromStdString(job_line_text(job, launch)) + '\n';

    // A child started ahead of need (see ChildPool) saves the program's start-up time; one that
    // has died meanwhile is dropped and a new child started.
    std::unique_ptr<ChildProcess> proc = std::move(adopted_);
    if (proc && !proc->running()) proc.reset();
    if (!proc) proc = start_download_child();
    if (!proc->wait_started(10000)) {
        const QString why = proc->error_text();
        log->warn("could not spawn download worker ({}); running in-process", why.toStdString());
        {
            std::lock_guard g(io_lock_);
            child_gone_ = true;
            pending_.clear();
        }
        _run_in_process();
        return;
    }

    {
        std::lock_guard g(io_lock_);
        child_ = proc.get();
        child_->write(job_line, 5000);
    }

    std::optional<EngineEvent> final_event;
    QByteArray buffer;
    QElapsedTimer since_stop;
    bool killed = false;

    // Returns whether output came: a child that has just written needs no asking whether it runs.
    auto drain = [&](bool at_end) {
        const QByteArray got = proc->read_available();
        buffer += got;
        int from = 0;
        while (!final_event) {
            const int nl = buffer.indexOf('\n', from);
            if (nl < 0) break;
            _handle_line(buffer.mid(from, nl - from), final_event);
            from = nl + 1;
        }
        buffer.remove(0, from);
        if (at_end && !final_event && !buffer.isEmpty()) {
            _handle_line(buffer, final_event);
            buffer.clear();
        }
        return !got.isEmpty();
    };

    while (!final_event) {
        _flush_commands();
        const bool got = drain(false);
        if (final_event) break;
        if (!got && !proc->running()) {
            drain(true);
            break;
        }
        if (is_stopping()) {
            if (!since_stop.isValid()) {
                since_stop.start();
            } else if (!killed && since_stop.elapsed() > KILL_GRACE_MS) {
                log->warn("job {}: download worker ignored stop; killing it", job_id);
                proc->kill();
                killed = true;
            }
        }
        proc->wait_readable(POLL_MS);
    }

    // The child writes its final event once its engine has ended and then only exits: the event
    // is reported at once, and the child is reaped afterwards (this thread lives until then, so
    // the manager still knows the run is winding down). A child without a final event is waited
    // for first, for its exit code. One that lingers is ended, so that it can never overlap a new
    // run of the same job.
    if (final_event) _emit_final(final_event, std::nullopt);
    if (!proc->wait_finished(KILL_GRACE_MS)) {
        log->warn("job {}: download worker did not exit; killing it", job_id);
        proc->kill();
        proc->wait_finished(KILL_GRACE_MS);
    }
    const std::optional<int> exit_code = proc->exit_code();
    {
        std::lock_guard g(io_lock_);
        child_ = nullptr;
        child_gone_ = true;
        pending_.clear();
    }
    proc.reset();
    if (!final_event) _emit_final(final_event, exit_code);
}

void IsolatedEngine::_emit_final(const std::optional<EngineEvent>& final_event, std::optional<int> exit_code) {
    if (!final_event) {
        if (is_stopping()) {
            emit sig_stopped(job_id);
        } else if (is_paused()) {
            emit sig_paused(job_id);
        } else {
            const QString rc = exit_code ? QString::number(*exit_code) : QStringLiteral("unknown");
            emit sig_error(job_id, QStringLiteral("the download process stopped unexpectedly (exit %1). Try again — "
                                                  "the file resumes where it left off.")
                                       .arg(rc));
        }
        return;
    }
    if (const auto* done = std::get_if<DoneEvent>(&*final_event)) {
        emit sig_done(job_id, done->path);
    } else if (const auto* error = std::get_if<ErrorEvent>(&*final_event)) {
        emit sig_error(job_id, error->msg.isEmpty() ? QStringLiteral("download failed") : error->msg);
    } else if (std::holds_alternative<PausedEvent>(*final_event)) {
        emit sig_paused(job_id);
    } else if (std::holds_alternative<StoppedEvent>(*final_event)) {
        emit sig_stopped(job_id);
    }
}

void IsolatedEngine::_run_in_process() {
    std::unique_ptr<BaseEngine> real = _real_engine(job, launch);
    share_flags_with(*real);
    {
        std::lock_guard g(io_lock_);
        in_process_ = real.get();
        if (speed_limit_) real->set_speed_limit(*speed_limit_);
    }
    connect(real.get(), &BaseEngine::sig_progress, this, &BaseEngine::sig_progress, Qt::DirectConnection);
    connect(real.get(), &BaseEngine::sig_done, this, &BaseEngine::sig_done, Qt::DirectConnection);
    connect(real.get(), &BaseEngine::sig_error, this, &BaseEngine::sig_error, Qt::DirectConnection);
    connect(real.get(), &BaseEngine::sig_paused, this, &BaseEngine::sig_paused, Qt::DirectConnection);
    connect(real.get(), &BaseEngine::sig_stopped, this, &BaseEngine::sig_stopped, Qt::DirectConnection);
    RunAccess::run_here(*real);
    std::lock_guard g(io_lock_);
    in_process_ = nullptr;
}

}  // namespace tolv
