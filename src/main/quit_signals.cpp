/*
 * Turns an outside request to end the process into a queued call of the stored callback on the
 * context's thread. On Windows the console handler queues it and waits for g_done; elsewhere the
 * signal handler writes a byte to a socket pair, whose notifier queues it.
 */
#include "main/quit_signals.h"

#include <atomic>
#include <utility>

#include <QMetaObject>
#include <QObject>

#ifdef _WIN32
#include <windows.h>

#include <QThread>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <QSocketNotifier>
#endif

namespace tolv {

namespace {

QObject* g_context = nullptr;
std::function<void()> g_on_quit;
std::atomic<bool> g_done{false};

// Queued, so the caller goes on at once; g_done turns true only after the callback has returned.
void run_on_gui_thread() {
    QMetaObject::invokeMethod(
        g_context,
        [] {
            if (g_on_quit) g_on_quit();
            g_done = true;
        },
        Qt::QueuedConnection);
}

#ifdef _WIN32

// Windows calls this on a thread of its own, so waiting here does not hold up the GUI thread.
BOOL WINAPI console_handler(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            run_on_gui_thread();
            // The process ends when this handler returns: give the clean end a few seconds.
            for (int i = 0; i < 100 && !g_done; ++i) QThread::msleep(50);
            return TRUE;
        default:
            return FALSE;
    }
}

#else

int g_pipe[2] = {-1, -1};

void signal_handler(int) {
    const char byte = 1;
    // Only async-signal-safe work here: one byte into the pipe, read on the GUI thread.
    [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
}

#endif

}  // namespace

void install_quit_signals(QObject* context, std::function<void()> on_quit) {
    g_context = context;
    g_on_quit = std::move(on_quit);
#ifdef _WIN32
    SetConsoleCtrlHandler(console_handler, TRUE);
#else
    if (g_pipe[0] < 0) {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pipe) != 0) return;
        // Close-on-exec keeps programs started later from inheriting the pair; the non-blocking
        // write end keeps the signal handler from hanging on a full buffer.
        for (int fd : g_pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
        auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, context);
        QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier] {
            char buf[16];
            [[maybe_unused]] const auto n = ::read(g_pipe[0], buf, sizeof buf);
            notifier->setEnabled(false);  // one clean end is enough
            run_on_gui_thread();
        });
    }
    struct sigaction sa {};
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    // Restartable system calls interrupted by these signals resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
#endif
}

}  // namespace tolv
