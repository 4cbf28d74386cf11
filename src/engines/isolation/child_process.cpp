#include "engines/isolation/child_process.h"

#include <clocale>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <QProcess>
#include <QThread>
#include <QThreadPool>

#include "core/config.h"
#include "core/logging.h"
#include "engines/isolation/children.h"
#include "net/curl_session.h"
#include "platform/fork_server.h"
#include "platform/process.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#endif

namespace tolv {

namespace {

constexpr char DOWNLOAD_FLAG[] = "--tolv-download";
constexpr char FORK_SERVER_FLAG[] = "--tolv-forkserver";
// How long a fork server may take to load before children are started from the executable.
constexpr int SERVER_START_MS = 10000;

// ---- started from the executable ----------------------------------------------------------

class ExecutedChild final : public ChildProcess {
  public:
    ExecutedChild() {
        proc_.setProcessChannelMode(QProcess::SeparateChannels);
        proc_.setStandardErrorFile(QProcess::nullDevice());
        platform::hide_console(proc_);  // no console window for the child on Windows
        const QStringList cmd = worker_cmd(QString::fromLatin1(DOWNLOAD_FLAG));
        proc_.start(cmd.value(0), cmd.mid(1));  // does not wait: the child loads meanwhile
    }
    bool wait_started(int ms) override { return proc_.state() == QProcess::Running || proc_.waitForStarted(ms); }
    QString error_text() const override { return proc_.errorString(); }
    qint64 pid() const override { return proc_.processId(); }
    bool running() override { return proc_.state() != QProcess::NotRunning; }
    bool write(const QByteArray& bytes, int ms) override {
        if (proc_.write(bytes) != bytes.size()) return false;
        return proc_.waitForBytesWritten(ms) || proc_.bytesToWrite() == 0;
    }
    QByteArray read_available() override { return proc_.readAllStandardOutput(); }
    void wait_readable(int ms) override { proc_.waitForReadyRead(ms); }
    bool wait_finished(int ms) override { return proc_.state() == QProcess::NotRunning || proc_.waitForFinished(ms); }
    void kill() override { proc_.kill(); }
    void close_input() override { proc_.closeWriteChannel(); }
    std::optional<int> exit_code() override {
        if (proc_.state() != QProcess::NotRunning) return std::nullopt;
#ifndef _WIN32
        // Ended by a signal: reported as the negative signal number.
        if (proc_.exitStatus() == QProcess::CrashExit) return -proc_.exitCode();
#endif
        return proc_.exitCode();
    }
    void move_to(QThread* thread) override {
        proc_.moveToThread(thread);
    }

  private:
    QProcess proc_;
};

// ---- forked from the fork server ----------------------------------------------------------

std::mutex g_server_lock;
std::condition_variable g_server_changed;  // a start has ended
platform::ForkServer g_server;             // started on a thread of the pool, stopped under g_server_lock
bool g_server_starting = false;            // guarded by g_server_lock, as the three below
bool g_server_failed = false;              // a server that could not start is not tried again
QStringList g_server_cmd;                  // what the server runs (or is started) as

#ifndef _WIN32

class ForkedChild final : public ChildProcess {
  public:
    ForkedChild(const platform::ForkedChild& c, qint64 server) : c_(c), server_(server) {
        ::fcntl(c_.output, F_SETFL, ::fcntl(c_.output, F_GETFL) | O_NONBLOCK);
    }
    ~ForkedChild() override {
        // One given a job and still running is ended, as a QProcess ends its child (one that
        // never got a job ends by itself when its input closes).
        if (given_work_ && running()) kill();
        for (int fd : {c_.input, c_.output, c_.status})
            if (fd >= 0) ::close(fd);
    }
    bool wait_started(int ms) override { return _known_pid(ms) > 0; }
    QString error_text() const override {
        return failed_ ? QStringLiteral("the fork server could not start a child")
                       : QStringLiteral("the fork server did not start the child in time");
    }
    qint64 pid() const override { return c_.pid > 0 ? c_.pid : 0; }
    bool running() override {
        // A child whose number has not come yet is still being forked.
        if (_known_pid(0) == 0) return !failed_;
        _poll_status(0);
        return !ended_;
    }
    bool write(const QByteArray& bytes, int ms) override {
        given_work_ = true;
        const char* p = bytes.constData();
        qsizetype left = bytes.size();
        while (left > 0 && c_.input >= 0) {
            pollfd pfd{c_.input, POLLOUT, 0};
            const int r = ::poll(&pfd, 1, ms);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            // A socket: a child that has gone makes this fail, never raises SIGPIPE.
            const ssize_t k = ::send(c_.input, p, static_cast<size_t>(left), MSG_NOSIGNAL);
            if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (k <= 0) return false;
            p += k;
            left -= k;
        }
        return left == 0;
    }
    QByteArray read_available() override {
        QByteArray out;
        char buf[16384];
        while (!output_ended_) {
            const ssize_t k = ::read(c_.output, buf, sizeof buf);
            if (k > 0) {
                out.append(buf, k);
                continue;
            }
            if (k < 0 && errno == EINTR) continue;
            if (k == 0) output_ended_ = true;
            break;
        }
        return out;
    }
    void wait_readable(int ms) override {
        if (output_ended_) {
            // Only the end of the process is left to wait for.
            _poll_status(ms);
            return;
        }
        pollfd pfd{c_.output, POLLIN, 0};
        ::poll(&pfd, 1, ms);
    }
    bool wait_finished(int ms) override {
        _poll_status(ms);
        return ended_;
    }
    void kill() override {
        _poll_status(0);
        if (ended_) return;
        if (_known_pid(1000) > 0 && !server_gone_) {
            // Only the server that forked it may be asked: to a later one its number is unknown,
            // or another child's.
            std::lock_guard g(g_server_lock);
            if (g_server.pid() == server_ && g_server.kill_child(c_.pid)) return;
        }
        // Not forked, or its server has gone (no one left who may signal that number): the end
        // of its input makes it stop by itself.
        close_input();
    }
    void close_input() override {
        if (c_.input >= 0) ::close(c_.input);
        c_.input = -1;
    }
    std::optional<int> exit_code() override {
        _poll_status(0);
        return code_;
    }

  private:
    // The child's process id once the server has sent it (waiting at most `ms`); 0 while it
    // has not, -1 when there is none (the fork failed or the server went first).
    int _known_pid(int ms) {
        if (c_.pid > 0) return c_.pid;
        if (failed_) return -1;
        const int pid = platform::read_child_pid(c_.status, ms);
        if (pid > 0) c_.pid = pid;
        if (pid < 0) failed_ = ended_ = true;
        return pid;
    }

    void _poll_status(int ms) {
        if (ended_ || _known_pid(ms) <= 0) return;
        if (!server_gone_) {
            bool gone = false;
            code_ = platform::read_child_status(c_.status, ms, gone);
            if (code_) {
                ended_ = true;
                return;
            }
            if (!gone) return;
            server_gone_ = true;  // the server ended first: whether the child runs is all we can see
        }
        // The server ended first: the end of the child's output (no one else holds it) is the
        // end of the child. Its exit code cannot be known.
        if (output_ended_) {
            ended_ = true;
            return;
        }
        pollfd pfd{c_.output, 0, 0};  // only the hang-up, not data
        if (::poll(&pfd, 1, ms) > 0 && (pfd.revents & (POLLHUP | POLLERR))) ended_ = true;
    }

    platform::ForkedChild c_;
    const qint64 server_;      // the process id of the server that forked it
    bool given_work_ = false;  // something was written to it
    bool failed_ = false;      // the server could not fork it
    bool ended_ = false;
    bool output_ended_ = false;
    bool server_gone_ = false;
    std::optional<int> code_;
};

#endif

// The server's start, on a thread of the pool: never on a thread that asked for a child. What it
// runs as is read under the lock the asking thread held while it handed the start over.
void start_server() {
    const QStringList cmd = [] {
        std::lock_guard g(g_server_lock);
        return g_server_cmd;
    }();
    QString why;
    // The loader binds every reference of every library as the server starts, once: lazily
    // bound, each child would look up again, in its own copy, every function it calls first.
    const bool ok =
        g_server.start(cmd.value(0), cmd.mid(1), SERVER_START_MS, &why, {QStringLiteral("LD_BIND_NOW=1")});
    std::lock_guard g(g_server_lock);
    g_server_starting = false;
    if (ok) {
        get_logger("isolated")->info("download children are forked from a fork server (pid {})", g_server.pid());
    } else {
        g_server_failed = true;
        get_logger("isolated")
            ->warn("download children are started one by one: no fork server ({})", why.toStdString());
    }
    g_server_changed.notify_all();
}

// Whether the fork server runs for the worker executable now (`lk` holds g_server_lock). When
// none does, one is started in the background, and `wait` waits for it. A server of another
// executable than the worker's (a test changed it) is replaced.
bool server_ready(std::unique_lock<std::mutex>& lk, bool wait) {
    if (!platform::ForkServer::supported() || !worker_can_fork()) return false;
    for (;;) {
        if (g_server_starting) {
            if (!wait) return false;
            g_server_changed.wait(lk);
            continue;
        }
        const QStringList cmd = worker_cmd(QString::fromLatin1(FORK_SERVER_FLAG));
        if (cmd != g_server_cmd) {
            g_server.stop();
            g_server_failed = false;
            g_server_cmd = cmd;
        }
        if (g_server.running()) return true;
        if (g_server_failed) return false;
        g_server_starting = true;
        QThreadPool::globalInstance()->start(start_server);
        if (!wait) return false;
    }
}

}  // namespace

std::unique_ptr<ChildProcess> start_download_child() {
#ifndef _WIN32
    {
        std::unique_lock lk(g_server_lock);
        if (server_ready(lk, false)) {
            QString why;
            if (auto c = g_server.fork_child(&why)) return std::make_unique<ForkedChild>(*c, g_server.pid());
            get_logger("isolated")->warn("fork server: {}", why.toStdString());
            // One that has gone is started again in the background; this child comes from the
            // executable meanwhile.
            if (!g_server.running()) server_ready(lk, false);
        }
    }
#endif
    return std::make_unique<ExecutedChild>();
}

void prepare_download_children() {
    std::unique_lock lk(g_server_lock);
    server_ready(lk, false);
}

bool download_children_forked() {
    std::unique_lock lk(g_server_lock);
    return server_ready(lk, true);
}

void stop_download_fork_server() {
    std::unique_lock lk(g_server_lock);
    g_server_changed.wait(lk, [] { return !g_server_starting; });
    g_server.stop();
}

namespace {

struct ServerArgs {
    int argc;
    char** argv;
};

// A forked child: its command line names the download child (what it is from now on), then
// it runs as one.
int forked_download_main(void* p) {
    auto* a = static_cast<ServerArgs*>(p);
    for (int i = 1; i < a->argc; ++i) {
        if (std::strcmp(a->argv[i], FORK_SERVER_FLAG) != 0) continue;
        static_assert(sizeof(DOWNLOAD_FLAG) <= sizeof(FORK_SERVER_FLAG));
        std::memset(a->argv[i], 0, sizeof(FORK_SERVER_FLAG) - 1);
        std::memcpy(a->argv[i], DOWNLOAD_FLAG, sizeof(DOWNLOAD_FLAG) - 1);
    }
    return run_download(a->argc, a->argv);
}

}  // namespace

int run_fork_server(int argc, char** argv) {
    // Nothing the starting process left open may reach the children.
    platform::close_descriptors_from(platform::FORK_SERVER_FD + 1);
    // The locale the environment names, which each child's application object selects: its
    // files are read here once, and a child's selection finds them loaded.
    std::setlocale(LC_ALL, "");
    // What every download child needs before its job, loaded once here for all of them.
    prepare_download_child();
    static ServerArgs args{argc, argv};
    return platform::serve_forks(platform::FORK_SERVER_FD, &forked_download_main, &args);
}

void end_unused_child(ChildProcess& child) {
    if (!child.running()) return;
    child.close_input();  // no job line: the child exits at once
    if (!child.wait_finished(1000)) {
        child.kill();
        child.wait_finished(1000);
    }
}

}  // namespace tolv
