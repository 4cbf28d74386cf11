#include "platform/fork_server.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include <QByteArray>
#include <QByteArrayList>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#ifdef __linux__
#include <sys/signalfd.h>
#include <sys/syscall.h>
#endif
extern char** environ;
#endif

namespace tolv::platform {

#if !defined(_WIN32) && defined(__linux__)

namespace {

// Requests: one packet each. A fork request carries the child's three pipe ends.
constexpr char FORK_REQUEST = 'F';
constexpr char KILL_REQUEST = 'K';
constexpr char READY = 'R';
// Names the entries of the server's environment that are the server's alone (comma-separated).
constexpr char SERVER_ONLY_VAR[] = "TOLV_FORK_SERVER_ONLY";

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads exactly `n` bytes unless the other end closes first; waits at most `wait_ms` (-1: no
// limit) for each part. 1 = read, 0 = the end came first, -1 = time ran out or failed.
int read_exactly(int fd, void* buf, size_t n, int wait_ms) {
    auto* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < n) {
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        const ssize_t k = ::read(fd, p + got, n - got);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k < 0) return -1;
        if (k == 0) return 0;
        got += static_cast<size_t>(k);
    }
    return 1;
}

bool write_all(int fd, const void* buf, size_t n) {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        const ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool send_packet(int sock, const void* data, size_t n, const int* fds, size_t nfds) {
    iovec iov{const_cast<void*>(data), n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
    if (nfds > 0) {
        std::memset(control, 0, sizeof(control));
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
    }
    for (;;) {
        const ssize_t k = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        return k == static_cast<ssize_t>(n);
    }
}

// The pipe ends a child gets, as the server received them.
struct ChildEnds {
    int input = -1;   // its end of the input socket
    int output = -1;  // write end of its standard output
    int status = -1;  // write end of its status pipe
};

void close_from(int first) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
#endif
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = first; fd < (max > 0 ? max : 1024); ++fd) ::close(fd);
}

// In the new child: its pipes become standard input and output, standard error the null
// device, signals as a fresh process has them, and the server's own descriptors (`theirs`)
// close. What the libraries loaded before the fork keep open stays theirs.
[[noreturn]] void become_child(const ChildEnds& ends, const std::vector<int>& theirs, const sigset_t& old_mask,
                               int (*child_main)(void*), void* arg) {
    ::signal(SIGCHLD, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (::dup2(ends.input, 0) < 0 || ::dup2(ends.output, 1) < 0 || (null >= 0 && ::dup2(null, 2) < 0)) ::_exit(127);
    for (int fd : theirs) ::close(fd);
    for (int fd : {ends.input, ends.output, ends.status, null})
        if (fd > 2) ::close(fd);
    ::_exit(child_main(arg));
}

}  // namespace

void close_descriptors_from(int first) {
    close_from(first);
}

bool ForkServer::supported() {
    return true;
}

ForkServer::~ForkServer() {
    stop();
}

bool ForkServer::running() const {
    std::lock_guard g(lock_);
    return socket_ >= 0;
}

qint64 ForkServer::pid() const {
    std::lock_guard g(lock_);
    return pid_;
}

bool ForkServer::start(const QString& program, const QStringList& args, int wait_ms, QString* error,
                       const QStringList& server_env) {
    stop();
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return fail(QStringLiteral("socketpair: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    // A dup2 onto itself would keep close-on-exec on some systems: the server's end moves first.
    if (sv[1] == FORK_SERVER_FD) {
        const int moved = ::fcntl(sv[1], F_DUPFD_CLOEXEC, FORK_SERVER_FD + 1);
        ::close(sv[1]);
        if (moved < 0) {
            ::close(sv[0]);
            return fail(QStringLiteral("fcntl: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
        sv[1] = moved;
    }
    const QByteArray exe = program.toLocal8Bit();
    std::vector<QByteArray> arg_bytes{exe};
    arg_bytes.reserve(static_cast<size_t>(args.size()) + 1);
    for (const QString& a : args) arg_bytes.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    argv.reserve(arg_bytes.size() + 1);
    for (QByteArray& a : arg_bytes) argv.push_back(a.data());
    argv.push_back(nullptr);

    // This process's environment, with the server's own entries where it has none of that name.
    std::vector<QByteArray> env_bytes;
    for (char** e = environ; *e; ++e) env_bytes.emplace_back(*e);
    QByteArrayList added;
    for (const QString& entry : server_env) {
        const QByteArray bytes = entry.toLocal8Bit();
        const qsizetype eq = bytes.indexOf('=');
        if (eq <= 0 || bytes.left(eq).contains(',')) continue;
        if (::getenv(bytes.left(eq).constData())) continue;
        env_bytes.push_back(bytes);
        added << bytes.left(eq);
    }
    if (!added.isEmpty()) env_bytes.push_back(QByteArray(SERVER_ONLY_VAR) + '=' + added.join(','));
    std::vector<char*> envp;
    envp.reserve(env_bytes.size() + 1);
    for (QByteArray& e : env_bytes) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 3 is the server's end; dup2 onto it clears close-on-exec for the server only.
    posix_spawn_file_actions_adddup2(&actions, sv[1], FORK_SERVER_FD);
    // Nothing of ours for the server's standard streams: its children get their own pipes.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGCHLD, SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int rc = ::posix_spawn(&child, exe.constData(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        return fail(QStringLiteral("could not start %1: %2").arg(program, QString::fromLocal8Bit(std::strerror(rc))));
    }
    char ready = 0;
    if (read_exactly(sv[0], &ready, 1, wait_ms) != 1 || ready != READY) {
        ::close(sv[0]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return fail(QStringLiteral("%1 did not start as a fork server").arg(program));
    }
    std::lock_guard g(lock_);
    socket_ = sv[0];
    pid_ = child;
    return true;
}

std::optional<ForkedChild> ForkServer::fork_child(QString* error) {
    auto fail = [error](const QString& why) -> std::optional<ForkedChild> {
        if (error) *error = why;
        return std::nullopt;
    };
    // The child's input is a socket, so that writing to a child that has gone fails plainly
    // (MSG_NOSIGNAL) instead of raising SIGPIPE here.
    int in[2], out[2], st[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        return fail(QStringLiteral("socketpair: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return fail(QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    if (::pipe2(st, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return fail(QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    ForkedChild c{-1, in[0], out[0], st[0]};
    bool sent;
    {
        std::lock_guard g(lock_);
        const int ends[3] = {in[1], out[1], st[1]};
        sent = socket_ >= 0 && send_packet(socket_, &FORK_REQUEST, 1, ends, 3);
        if (!sent) close_fd(socket_);  // a server that does not take requests has gone
    }
    // The server holds its own copies now; ours would keep the child's input open for ever.
    for (int fd : {in[1], out[1], st[1]}) ::close(fd);
    if (sent) return c;
    for (int fd : {c.input, c.output, c.status}) ::close(fd);
    return fail(QStringLiteral("the fork server has gone"));
}

bool ForkServer::kill_child(int pid) {
    char packet[1 + sizeof(std::int32_t)];
    packet[0] = KILL_REQUEST;
    const std::int32_t p = pid;
    std::memcpy(packet + 1, &p, sizeof p);
    std::lock_guard g(lock_);
    if (socket_ >= 0 && send_packet(socket_, packet, sizeof packet, nullptr, 0)) return true;
    close_fd(socket_);  // a server that does not take requests has gone
    return false;
}

void ForkServer::stop(int wait_ms) {
    qint64 pid;
    {
        std::lock_guard g(lock_);
        close_fd(socket_);
        pid = pid_;
        pid_ = -1;
    }
    if (pid <= 0) return;
    // It exits as soon as it sees its socket close; one that does not is ended.
    for (int waited = 0; waited < wait_ms; waited += 5) {
        const pid_t r = ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return;
        ::usleep(5000);
    }
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

int serve_forks(int socket_fd, int (*child_main)(void*), void* arg) {
    // What was set for the server alone has done its work by now (the loader read it as the
    // server started): the children, and whatever they start, get the environment as it was.
    if (const char* names = ::getenv(SERVER_ONLY_VAR)) {
        for (const QByteArray& name : QByteArray(names).split(','))
            if (!name.isEmpty()) ::unsetenv(name.constData());
        ::unsetenv(SERVER_ONLY_VAR);
    }
    // A status pipe whose reader has gone makes a write fail, not end the server; children keep
    // this too, as children of a Qt program do (a vanished parent shows as the end of the input).
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t chld, old_mask;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, &old_mask);
    const int sig_fd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sig_fd < 0) return 1;
    ::fcntl(socket_fd, F_SETFD, FD_CLOEXEC);
    if (!send_packet(socket_fd, &READY, 1, nullptr, 0)) return 1;

    std::map<pid_t, int> children;  // unreaped child -> write end of its status pipe
    auto reap = [&children] {
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid <= 0) break;
            const auto it = children.find(pid);
            if (it == children.end()) continue;
            const std::int32_t code = WIFEXITED(status)     ? WEXITSTATUS(status)
                                      : WIFSIGNALED(status) ? -WTERMSIG(status)
                                                            : -1;
            write_all(it->second, &code, sizeof code);
            ::close(it->second);
            children.erase(it);
        }
    };

    for (;;) {
        pollfd pfds[2] = {{socket_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
        if (::poll(pfds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pfds[1].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(sig_fd, &info, sizeof info) == sizeof info) {
            }
            reap();
        }
        if (!(pfds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;

        char data[1 + sizeof(std::int32_t)] = {};
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t k = ::recvmsg(socket_fd, &msg, MSG_CMSG_CLOEXEC);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;  // the parent has gone
        std::vector<int> fds;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < n; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
        if (data[0] == KILL_REQUEST && k == static_cast<ssize_t>(sizeof data)) {
            std::int32_t pid;
            std::memcpy(&pid, data + 1, sizeof pid);
            // Only a child not reaped yet: its number cannot belong to anyone else.
            reap();
            if (children.count(pid)) ::kill(pid, SIGKILL);
        } else if (data[0] == FORK_REQUEST && fds.size() == 3) {
            const ChildEnds ends{fds[0], fds[1], fds[2]};
            std::vector<int> theirs{socket_fd, sig_fd};
            for (const auto& [other, fd] : children) theirs.push_back(fd);
            const pid_t pid = ::fork();
            if (pid == 0) become_child(ends, theirs, old_mask, child_main, arg);
            const std::int32_t reply = pid > 0 ? pid : -1;
            write_all(ends.status, &reply, sizeof reply);
            ::close(ends.input);
            ::close(ends.output);
            if (pid > 0)
                children[pid] = ends.status;
            else
                ::close(ends.status);
            fds.clear();
        }
        for (int fd : fds) ::close(fd);
    }
    // The children go on alone; their status can no longer be told.
    for (const auto& [pid, fd] : children) ::close(fd);
    return 0;
}

int read_child_pid(int status_fd, int wait_ms) {
    std::int32_t pid = -1;
    const int r = read_exactly(status_fd, &pid, sizeof pid, wait_ms);
    if (r == 1) return pid > 0 ? pid : -1;
    return r == 0 ? -1 : 0;
}

std::optional<int> read_child_status(int status_fd, int wait_ms, bool& gone) {
    gone = false;
    std::int32_t code = 0;
    const int r = read_exactly(status_fd, &code, sizeof code, wait_ms);
    if (r == 1) return code;
    if (r == 0) gone = true;
    return std::nullopt;
}

#else  // no fork server here

bool ForkServer::supported() {
    return false;
}
ForkServer::~ForkServer() = default;
bool ForkServer::running() const {
    return false;
}
qint64 ForkServer::pid() const {
    return -1;
}
bool ForkServer::start(const QString&, const QStringList&, int, QString* error, const QStringList&) {
    if (error) *error = QStringLiteral("children are not forked on this system");
    return false;
}
std::optional<ForkedChild> ForkServer::fork_child(QString* error) {
    if (error) *error = QStringLiteral("children are not forked on this system");
    return std::nullopt;
}
bool ForkServer::kill_child(int) {
    return false;
}
void ForkServer::stop(int) {}
int serve_forks(int, int (*)(void*), void*) {
    return 1;
}
void close_descriptors_from(int) {}
int read_child_pid(int, int) {
    return -1;
}
std::optional<int> read_child_status(int, int, bool& gone) {
    gone = true;
    return std::nullopt;
}

#endif

}  // namespace tolv::platform
