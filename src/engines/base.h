#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>

#include <QThread>

#include "core/checksum.h"
#include "core/job.h"
#include "engines/events.h"

namespace tolv {

// A pause/stop flag that any thread may set, clear and test; waiters are woken at once.
class EngineFlag {
  public:
    bool is_set() const { return value_.load(std::memory_order_acquire); }
    void set();
    void clear();

  private:
    friend class BaseEngine;
    std::atomic<bool> value_{false};
};

// Common base of every download engine: one worker thread per job that reports through
// five signals and obeys pause, resume and stop. A progress report travels as a typed value
// (engines/events.h); the terminal signals carry the path or the message.
class BaseEngine : public QThread {
    Q_OBJECT
  public:
    explicit BaseEngine(Job job, LaunchParams launch = {}, QObject* parent = nullptr);
    ~BaseEngine() override;

    const Job job;
    // This run's parameters (speed share, TLS switch, names taken, cookies file, aria2).
    const LaunchParams launch;
    const qint64 job_id;

    // QThread::wait(). Once the thread has ended, what it did is also ordered before what the
    // caller does next for a thread checker, which cannot see Qt's join (platform/thread_order.h).
    bool wait(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    bool wait(unsigned long ms) {
        return wait(ms == ULONG_MAX ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(qint64(ms)));
    }

    virtual void pause();
    virtual void resume();
    virtual void stop();
    // A new speed limit for the rest of the run, in bytes per second (0: none), from any thread.
    // An engine that cannot change its limit while it runs keeps the one it started with.
    virtual void set_speed_limit(qint64 bytes_per_second);
    // The most connections the run may keep open from now on (at least 1), from any thread: a
    // segmented download closes what it has beyond it; none opens more than it started with.
    virtual void set_max_connections(int connections);
    // That cap (0 while none was set).
    int max_connections() const { return flags_->max_connections.load(); }

    bool is_paused() const { return pause_flag().is_set(); }
    bool is_stopping() const { return stop_flag().is_set(); }

    // Blocks while paused. False exactly when a stop has been requested (before or during the wait).
    bool wait_if_paused();

    // Sleeps up to `ms`, waking early on stop or a change of the pause flag; false when stopping.
    bool sleep_unless_stopped(int ms);

    // Lets another engine act on this engine's flags and connection cap (the isolated engine's
    // in-process fall-back).
    void share_flags_with(BaseEngine& other);

  signals:
    void sig_progress(qint64 job_id, tolv::ProgressEvent progress);
    void sig_done(qint64 job_id, QString path);
    void sig_error(qint64 job_id, QString message);
    void sig_paused(qint64 job_id);
    void sig_stopped(qint64 job_id);

  protected:
    void run() override;
    // The engine's work; emits exactly one terminal signal on every ordinary path.
    virtual void _run();

    struct Flags {
        EngineFlag pause;
        EngineFlag stop;
        std::atomic<int> max_connections{0};
        std::mutex lock;
        std::condition_variable changed;
    };
    EngineFlag& pause_flag() const { return flags_->pause; }
    EngineFlag& stop_flag() const { return flags_->stop; }

  private:
    void notify();
    std::shared_ptr<Flags> flags_;
    friend class EngineFlag;
};

// Hashes a finished file against the checksum it must have, with a "verifying" report before,
// stopping early when the engine is stopped or paused (then the engine's stopped or paused event
// is sent). `failure` gets the failure text when the file does not match or cannot be read.
enum class FileCheck { MATCHES, INTERRUPTED, FAILED };
FileCheck check_finished_file(BaseEngine& engine, qint64 job_id, const QString& path, const Checksum& sum,
                              QString& failure);

}  // namespace tolv
