#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <QString>
#include <QStringList>

// Children forked from a process of our own program that has already loaded itself.
//
// Starting a child by running the executable again costs the dynamic linker's work on some
// fifty libraries each time (about 10 ms of CPU here), and that work competes with every
// download running meanwhile. A fork server is one such process, started once; each child is
// a fork of it, which takes a fraction of a millisecond, and still runs alone in its own
// process, with its own pipes to us, exactly like a child started from the executable.
//
// Requests travel over a socket pair only this process and its server hold. Each child has
// three channels: its standard input (a socket pair) and output (a pipe), and a status pipe on which the server reports
// the child's process id at once and its wait status once it has ended. A server whose peer
// goes away (this process ended, however) exits; its children notice the end of their input.
//
// POSIX only; elsewhere `supported()` is false and nothing here starts anything.
namespace tolv::platform {

// One forked child as its parent sees it: this process's ends of its pipes (close-on-exec).
// Its process id arrives on the status pipe once the server has forked it (`read_child_pid`).
struct ForkedChild {
    int pid = -1;     // -1 until read
    int input = -1;   // this end of the socket that is the child's standard input
    int output = -1;  // read end of the child's standard output
    int status = -1;  // read end of the status pipe (the wait status arrives here)
};

class ForkServer {
  public:
    static bool supported();

    ForkServer() = default;
    ~ForkServer();
    ForkServer(const ForkServer&) = delete;
    ForkServer& operator=(const ForkServer&) = delete;

    // Starts `program` with `args` as the server, its end of the socket as descriptor 3, and
    // waits up to `wait_ms` for it to say it is ready. False (with the reason) when it is not.
    // `server_env` ("NAME=value" entries) is set for the server alone: what the loader reads as
    // the server starts (LD_BIND_NOW, say). Its children never see it (`serve_forks` removes it
    // before the first fork), and a name this process's environment already has keeps its value.
    bool start(const QString& program, const QStringList& args, int wait_ms, QString* error = nullptr,
               const QStringList& server_env = {});
    bool running() const;
    // The server's own process id (-1 when none runs).
    qint64 pid() const;

    // Asks for a new child and returns at once (the server forks meanwhile; its process id
    // follows on the status pipe). Nothing (with the reason) when the request cannot be sent;
    // a server that has gone is not running any more afterwards.
    std::optional<ForkedChild> fork_child(QString* error = nullptr);

    // Ends `pid` with SIGKILL if it is a child of the server that has not been reaped yet (so
    // the number can never name another process by then). False when the request could not be
    // sent (the server has gone).
    bool kill_child(int pid);

    // Closes the socket (the server exits) and reaps the server, waiting at most `wait_ms`.
    void stop(int wait_ms = 2000);

  private:
    mutable std::mutex lock_;
    int socket_ = -1;
    qint64 pid_ = -1;
};

// The server's loop, in the process started as a fork server: serves requests on `socket_fd`
// until its peer closes it, then returns 0. Each child runs `child_main(arg)` with the pipes
// as its standard input and output, standard error on the null device, and no other
// descriptor of the server; it never returns here (its return value is the child's exit code).
// Call it while this process has only one thread. The entries `ForkServer::start` set for the
// server alone leave its environment first.
int serve_forks(int socket_fd, int (*child_main)(void*), void* arg);

// Closes every descriptor from `first` up: a fork server does this first, before anything of
// its own is open, so that nothing the starting process left open reaches its children.
void close_descriptors_from(int first);

// The descriptor the server finds its socket on.
inline constexpr int FORK_SERVER_FD = 3;

// Reads a child's process id from its status pipe (the first thing on it), waiting at most
// `wait_ms` (-1: no limit): the id, 0 while it has not come, -1 when the child could not be made.
int read_child_pid(int status_fd, int wait_ms);

// Reads a child's wait status from its status pipe (after its process id), waiting at most `wait_ms` (-1: no limit).
// The exit code, or minus the signal that ended it; nothing while it runs (or the wait ran
// out). `gone` is set when the status can never come (the server ended first).
std::optional<int> read_child_status(int status_fd, int wait_ms, bool& gone);

}  // namespace tolv::platform
