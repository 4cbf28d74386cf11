#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

class QThread;

namespace tolv {

// One started download child, however it came to be: forked from the fork server of our own
// program (POSIX), or started from the executable (Windows, and wherever the server cannot
// run). Either way it is a process of its own with pipes to this one. Driven by one thread at
// a time (see `move_to`).
class ChildProcess {
  public:
    virtual ~ChildProcess() = default;

    // Waits at most `ms` until the child runs; false (see `error_text`) when it cannot start.
    virtual bool wait_started(int ms) = 0;
    virtual QString error_text() const = 0;
    // Its process id (0 before it runs).
    virtual qint64 pid() const = 0;
    // Whether the child still runs (false as well when it never started).
    virtual bool running() = 0;
    // Writes all of `bytes` to the child's input, waiting at most `ms`; false when it could not.
    virtual bool write(const QByteArray& bytes, int ms) = 0;
    // What the child has written that has not been read yet (never waits).
    virtual QByteArray read_available() = 0;
    // Waits at most `ms` for output, or for the output's end.
    virtual void wait_readable(int ms) = 0;
    // Waits at most `ms` for the child to end; true once it has.
    virtual bool wait_finished(int ms) = 0;
    virtual void kill() = 0;
    // Closes the child's input: a child still waiting for its job line then exits.
    virtual void close_input() = 0;
    // How it ended: its exit code, or minus the signal that ended it; nothing while it runs or
    // when that cannot be known.
    virtual std::optional<int> exit_code() = 0;
    // Hands the child to `thread`, which drives it from now on (called on the current owner).
    virtual void move_to(QThread* thread) { (void)thread; }
};

// Starts a download child (without waiting for it): a fork of the fork server when this
// system and the worker executable allow it, else the executable itself.
std::unique_ptr<ChildProcess> start_download_child();

// Starts the fork server in the background when none runs (never waits for it).
void prepare_download_children();

// Whether download children come from the fork server, waiting for a server that is starting
// (and starting one when none runs).
bool download_children_forked();

// Ends the fork server (children already running go on). The next child starts it again.
void stop_download_fork_server();

// The fork server mode of the executable: loads what every download child needs, then forks
// one child per request (each runs `run_download`). Returns when its parent has gone.
int run_fork_server(int argc, char** argv);

// Ends a child that never got a job: closing its input makes it exit by itself; a kill follows
// when it does not.
void end_unused_child(ChildProcess& child);

}  // namespace tolv
