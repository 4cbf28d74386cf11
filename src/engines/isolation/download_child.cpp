// The download child: runs one job's engine and turns its signals into event lines.
//
//   stdin  line 1: the job as one JSON object; later lines: "pause", "resume", "stop"
//   stdout MARKER + {"t": "progress", "payload": {...}} ... then one final event
//          ("done" with "path", "error" with "msg", "paused", "stopped"), then exit.
//          In between, the child's own log records: {"t": "log", "level", "logger", "msg"}
//          (the child keeps no log file; its parent writes them into its own).
// The lines are written by the event codec (event_codec.h); docs/formats.md describes them.

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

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
    std::string line;
    if (!std::getline(std::cin, line)) std::_Exit(1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto obj = parse_json_input(line.empty() ? std::string_view("{}") : std::string_view(line));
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

    // Control lines. When standard input ends the parent is gone: stop as if told so, so that the
    // engine saves its journal and no orphan goes on writing.
    QThread* control = QThread::create([eng] {
        struct Obey {
            BaseEngine* eng;
            void operator()(const PauseCommand&) const { eng->pause(); }
            void operator()(const ResumeCommand&) const { eng->resume(); }
            void operator()(const StopCommand&) const { eng->stop(); }
            void operator()(const SpeedLimitCommand& c) const { eng->set_speed_limit(c.bytes_per_second); }
            void operator()(const ConnectionsCommand& c) const { eng->set_max_connections(c.max); }
        };
        std::string text;
        while (std::getline(std::cin, text)) {
            if (const auto cmd = decode_control_line(text)) std::visit(Obey{eng}, *cmd);
        }
        eng->stop();
    });
    control->setObjectName(QStringLiteral("dl-control"));
    control->start();

    eng->start();
    QCoreApplication::exec();
    // An engine thread that hangs after its terminal signal must not keep the event from the parent.
    eng->wait(QDeadlineTimer(FINAL_WAIT_MS));
    if (final_line) write_line(*final_line, true);
    std::fflush(stdout);
    // The control thread may still sit in a read of standard input; end the process here rather
    // than tear down objects it uses.
    std::_Exit(0);
}

}  // namespace tolv
