#pragma once

// Looking at and killing another process by its id, in one form for Windows and POSIX.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN  // no winsock.h: a test may include winsock2.h after this
#endif
#include <windows.h>
#else
#include <csignal>
#include <sys/types.h>
#endif

#include <QtGlobal>

namespace tolv::test {

// Whether a process with id `pid` still runs (a POSIX zombie counts as running).
inline bool process_alive(qint64 pid) {
    if (pid <= 0) return false;
#ifdef _WIN32
    const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
#else
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

// Ends the process at once, without warning (SIGKILL, TerminateProcess). True when it was told.
inline bool kill_process(qint64 pid) {
    if (pid <= 0) return false;
#ifdef _WIN32
    const HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    const bool ok = TerminateProcess(h, 137) != 0;
    CloseHandle(h);
    return ok;
#else
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
#endif
}

}  // namespace tolv::test
