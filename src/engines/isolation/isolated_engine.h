#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <QByteArray>

#include "engines/base.h"
#include "engines/events.h"
#include "engines/isolation/child_process.h"
#include "engines/isolation/control_codec.h"

namespace tolv {

// Runs a job's real engine in a download child of our own executable, so that a native crash
// there becomes an ordinary error here. Relays the child's event lines as its own signals and
// forwards pause, resume and stop as control lines. When no child can be started, the real
// engine runs in this engine's thread instead.
class IsolatedEngine : public BaseEngine {
    Q_OBJECT
  public:
    // How long a child may take to exit after its final event, or after a stop, before it is
    // killed: a lingering child must never overlap a relaunch writing the same partial file.
    static constexpr int KILL_GRACE_MS = 3000;

    explicit IsolatedEngine(Job job, LaunchParams launch = {}, QObject* parent = nullptr);
    ~IsolatedEngine() override;

    // Gives the engine a download child that is already starting (before start() only; called
    // on the thread that owns the child). Without one, the engine starts its own.
    void adopt_child(std::unique_ptr<ChildProcess> proc);

    void pause() override;
    void resume() override;
    void stop() override;
    // Reaches the child through a control line, or the real engine when it runs in this process.
    void set_speed_limit(qint64 bytes_per_second) override;
    void set_max_connections(int connections) override;

    // Emits the terminal signal for how the child's run ended: its final event (done, error,
    // paused or stopped), or none when its output ended without one.
    void _emit_final(const std::optional<EngineEvent>& final_event, std::optional<int> exit_code);

  protected:
    void _run() override;
    // The fall-back without a child: the real engine on this thread, sharing this engine's flags.
    void _run_in_process();

  private:
    // Queues a control line; the engine thread writes it to the child under the I/O lock.
    void _send(const ControlCommand& command);
    // Writes every queued control line (engine thread only, child running).
    void _flush_commands();
    // Handles one line of the child's output; true when it was a final event.
    bool _handle_line(const QByteArray& raw, std::optional<EngineEvent>& final_event);
    // Writes a log record the child passed on into this process's log, under its component.
    void _relay_log(const LogEvent& record);

    std::mutex io_lock_;
    ChildProcess* child_ = nullptr;          // owned by the engine thread while _run works
    bool child_gone_ = false;                // set once the child has ended: later commands go nowhere
    QByteArray pending_;                     // control lines not yet written
    std::optional<qint64> speed_limit_;      // the limit last set while running
    BaseEngine* in_process_ = nullptr;       // the real engine of the fall-back, while it runs
    std::unique_ptr<ChildProcess> adopted_;  // a child started ahead of need, until _run takes it
};

}  // namespace tolv
