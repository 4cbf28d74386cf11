// The download child: runs one job's engine and turns its signals into event lines.
//
//   stdin  line 1: the job as one JSON object; later lines: "pause", "resume", "stop"
//   stdout MARKER + {"t": "progress", "payload": {...}} ... then one final event
//          ("done" with "path", "error" with "msg", "paused", "stopped"), then exit.
//          In between, the child's own log records: {"t": "log", "level", "logger", "msg"}
//          (the child keeps no log file; its parent writes them into its own).
// The lines are written by the event codec (event_codec.h); docs/formats.md describes them.

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#ifndef _WIN32
#include <QSocketNotifier>
#endif

#include "core/config.h"
#include "core/job.h"
#include "core/json_input.h"
#include "core/logging.h"
#include "engines/isolation/children.h"
#include "engines/isolation/control_codec.h"
#include "engines/isolation/event_codec.h"
#include "engines/real_engine.h"
#include "net/curl_session.h"

namespace tolv {

namespace {

// How long the child waits for its engine's thread to end after the terminal signal.
constexpr int FINAL_WAIT_MS = 5000;

std::mutex g_out_lock;
bool g_final_written = false;  // guarded by g_out_lock: nothing follows the final event

void write_line(const std::string& line, bool final_event) {
    std::lock_guard g(g_out_lock);
    if (g_final_written) return;
    g_final_written = final_event;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void write_event(const EngineEvent& ev) {
    write_line(event_line(ev), is_final(ev));
}

// Standard input, read as it arrives: a block at a time, cut into lines. The job line and the
// control lines after it may come in one block; what follows a line stays for the next.
class InputLines {
  public:
    // One read of whatever is there (blocking until something is); false at the end of the
    // input or on a failure that ends it.
    bool read_some() {
        char block[4096];
        for (;;) {
#ifdef _WIN32
            const int n = ::_read(0, block, sizeof block);
#else
            const ssize_t n = ::read(0, block, sizeof block);
#endif
            if (n > 0) {
                pending_.append(block, static_cast<size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
#ifndef _WIN32
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Nothing there after all (an input set not to block): wait for it.
                pollfd p{0, POLLIN, 0};
                if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
            }
#endif
            ended_ = true;
            return false;
        }
    }
    // The next whole line without its "\n" (and a "\r" before it), if one has arrived.
    std::optional<std::string> next_line() {
        const size_t nl = pending_.find('\n', from_);
        if (nl == std::string::npos) {
            pending_.erase(0, from_);
            from_ = 0;
            return std::nullopt;
        }
        std::string line = pending_.substr(from_, nl - from_);
        from_ = nl + 1;
        return without_cr(std::move(line));
    }
    // The first line: read until it is whole or the input ends (then what came is the line).
    // Nothing at all means no job line.
    std::optional<std::string> first_line() {
        for (;;) {
            if (auto line = next_line()) return line;
            if (!read_some()) break;
        }
        if (pending_.empty()) return std::nullopt;
        std::string line = std::move(pending_);
        pending_.clear();
        return without_cr(std::move(line));
    }
    bool ended() const { return ended_; }

  private:
    static std::string without_cr(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    std::string pending_;
    size_t from_ = 0;
    bool ended_ = false;
};

// Applies every whole control line that has arrived; the input's end stops the engine: the
// parent is gone, so the engine saves its journal and no orphan goes on writing.
void obey_lines(InputLines& in, BaseEngine* eng) {
    struct Obey {
        BaseEngine* eng;
        void operator()(const PauseCommand&) const { eng->pause(); }
        void operator()(const ResumeCommand&) const { eng->resume(); }
        void operator()(const StopCommand&) const { eng->stop(); }
        void operator()(const SpeedLimitCommand& c) const { eng->set_speed_limit(c.bytes_per_second); }
        void operator()(const ConnectionsCommand& c) const { eng->set_max_connections(c.max); }
    };
    while (const auto text = in.next_line())
        if (const auto cmd = decode_control_line(*text)) std::visit(Obey{eng}, *cmd);
    if (in.ended()) eng->stop();
}

}  // namespace

void prepare_download_child() {
    plain_curl();
    impersonating_curl(QStringLiteral("chrome"));
    impersonating_curl(QStringLiteral("firefox"));
    settings();
}

int run_download(int argc, char** argv) {
    // What needs no job is done before the job line is read, while the child may still be waiting
    // for it (started ahead of need): the event loop's application object and what every child
    // needs (already loaded in a child forked from the fork server; the reload once the job is
    // here parses the settings again only when they changed meanwhile).
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    prepare_download_child();

    // No job line at all (input closed at once) is as unreadable as a malformed one; an empty
    // line is an empty job object.
    InputLines input;
    const std::optional<std::string> line = input.first_line();
    if (!line) std::_Exit(1);
    const auto obj = parse_json_input(line->empty() ? std::string_view("{}") : std::string_view(*line));
    if (obj.is_discarded() || !obj.is_object()) std::_Exit(1);
    const auto [job, launch] = parse_job_line(obj);
    // A child may have been started well before its job arrived: read the settings as they are now.
    settings().reload();

    relay_log_records([](spdlog::level::level_enum level, const std::string& logger, const std::string& msg) {
        write_event(LogEvent{log_level_name(level), logger, msg});
    });

    std::unique_ptr<BaseEngine> engine = _real_engine(job, launch);
    BaseEngine* eng = engine.get();

    // Writers live on this thread: the engine's signals arrive through the event loop, in order.
    QObject writers;
    // The final event is written once the engine's thread has ended (below): after it the child
    // only exits, so the parent may act on it at once (a relaunch never meets this run's files
    // or claim still in use).
    std::optional<std::string> final_line;
    auto finish = [&](const EngineEvent& ev) {
        if (!final_line) final_line = event_line(ev);
        QCoreApplication::quit();
    };
    QObject::connect(
        eng, &BaseEngine::sig_progress, &writers, [](qint64, const ProgressEvent& p) { write_event(p); },
        Qt::QueuedConnection);
    QObject::connect(
        eng, &BaseEngine::sig_done, &writers, [&](qint64, const QString& path) { finish(DoneEvent{path}); },
        Qt::QueuedConnection);
    QObject::connect(
        eng, &BaseEngine::sig_error, &writers, [&](qint64, const QString& msg) { finish(ErrorEvent{msg}); },
        Qt::QueuedConnection);
    QObject::connect(
        eng, &BaseEngine::sig_paused, &writers, [&](qint64) { finish(PausedEvent{}); }, Qt::QueuedConnection);
    QObject::connect(
        eng, &BaseEngine::sig_stopped, &writers, [&](qint64) { finish(StoppedEvent{}); }, Qt::QueuedConnection);
    // A run that ends without a terminal signal (a failure after a stop) must still end the child.
    QObject::connect(
        eng, &QThread::finished, &writers, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);

    // Control lines: those that came with the job line at once, then each as it arrives. On
    // POSIX the event loop of this thread watches the input (it only ever writes event lines
    // otherwise); a Windows pipe cannot be watched that way, so a thread reads it there.
    obey_lines(input, eng);
#ifdef _WIN32
    if (!input.ended()) {
        QThread* control = QThread::create([eng, &input] {
            while (input.read_some()) obey_lines(input, eng);
            obey_lines(input, eng);
        });
        control->setObjectName(QStringLiteral("dl-control"));
        control->start();
    }
#else
    std::unique_ptr<QSocketNotifier> control;
    if (!input.ended()) {
        control = std::make_unique<QSocketNotifier>(0, QSocketNotifier::Read);
        QObject::connect(control.get(), &QSocketNotifier::activated, &writers, [&input, &control, eng] {
            if (!input.read_some()) control->setEnabled(false);
            obey_lines(input, eng);
        });
    }
#endif

    eng->start();
    QCoreApplication::exec();
    // An engine thread that hangs after its terminal signal must not keep the event from the parent.
    eng->wait(QDeadlineTimer(FINAL_WAIT_MS));
    if (final_line) write_line(*final_line, true);
    std::fflush(stdout);
    // The control thread (Windows) may still sit in a read of standard input; end the process
    // here rather than tear down objects it uses.
    std::_Exit(0);
}

}  // namespace tolv
