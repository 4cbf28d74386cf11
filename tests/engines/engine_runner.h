#pragma once

// Runs one engine on its own thread and records what it signals (test helper).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QDir>
#include <QString>

#include "core/job.h"
#include "engines/events.h"
#include "engines/http_engine.h"
#include "support/test_jobs.h"

namespace tolv::test {

struct EngineEvents {
    std::vector<ProgressEvent> progress;
    QString terminal;  // "done", "error", "paused", "stopped" or "" while running
    QString detail;    // the path or the message
    int terminals = 0;
    int after_terminal = 0;  // signals seen after the first terminal one
};

// How many segments a report's table holds (0 without a table).
inline std::size_t segment_count(const ProgressEvent& p) {
    return p.segments ? p.segments->size() : 0;
}

template <class Engine = HttpEngine>
class EngineRunner {
  public:
    explicit EngineRunner(const Job& job, const LaunchParams& launch = {})
        : engine_(std::make_unique<Engine>(job, launch)) {
        auto* e = engine_.get();
        QObject::connect(
            e, &BaseEngine::sig_progress, e,
            [this](qint64, const ProgressEvent& p) {
                std::lock_guard g(lock_);
                if (ev_.terminals) ++ev_.after_terminal;
                ev_.progress.push_back(p);
            },
            Qt::DirectConnection);
        QObject::connect(
            e, &BaseEngine::sig_done, e, [this](qint64, const QString& p) { end("done", p); }, Qt::DirectConnection);
        QObject::connect(
            e, &BaseEngine::sig_error, e, [this](qint64, const QString& m) { end("error", m); }, Qt::DirectConnection);
        QObject::connect(
            e, &BaseEngine::sig_paused, e, [this](qint64) { end("paused", {}); }, Qt::DirectConnection);
        QObject::connect(
            e, &BaseEngine::sig_stopped, e, [this](qint64) { end("stopped", {}); }, Qt::DirectConnection);
    }
    ~EngineRunner() {
        if (engine_->isRunning()) {
            engine_->stop();
            engine_->wait(10000);
        }
    }

    Engine& engine() { return *engine_; }
    void start() { engine_->start(); }
    bool wait(int ms = 20000) { return engine_->wait(ms); }
    // Starts, waits for the end and returns the record.
    EngineEvents run(int ms = 20000) {
        start();
        wait(ms);
        return events();
    }
    EngineEvents events() {
        std::lock_guard g(lock_);
        return ev_;
    }
    // Polls until `pred(events)` holds or `ms` pass.
    template <class Pred>
    bool wait_for(Pred pred, int ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred(events())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred(events());
    }

  private:
    void end(const char* kind, const QString& detail) {
        std::lock_guard g(lock_);
        if (ev_.terminals++ == 0) {
            ev_.terminal = QString::fromLatin1(kind);
            ev_.detail = detail;
        } else {
            ++ev_.after_terminal;
        }
    }

    std::unique_ptr<Engine> engine_;
    std::mutex lock_;
    EngineEvents ev_;
};

}  // namespace tolv::test
