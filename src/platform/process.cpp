/*
 * Controls how child programs start, get interrupted and die with this process. On POSIX the setup
 * done in the child before exec makes it leader of its own group, which is what lets the later
 * signal functions reach its descendants through the negated pid. On Windows a shared job object
 * ties children to this process instead, and has to be applied once the child has a pid.
 */
#include "platform/process.h"

#include <QProcess>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>
#include <unistd.h>
#include <csignal>
#endif
#ifdef __linux__
#include <malloc.h>
#include <sys/prctl.h>
#endif

namespace tolv::platform {

#ifndef _WIN32
namespace {

// Runs in the forked child before exec: only async-signal-safe calls here.
void child_setup() {
    // Exec resets caught signals but keeps ignored ones ignored, and the signal mask is inherited
    // as well, so both are reset.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
}

}  // namespace
#endif

void prepare_outside_program(QProcess& proc) {
#ifndef _WIN32
    proc.setChildProcessModifier(child_setup);
#else
    hide_console(proc);
#endif
}

void hide_console(QProcess& proc) {
#ifdef _WIN32
    proc.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#else
    (void)proc;
#endif
}

#ifdef _WIN32
namespace {
// One job object per process; closing it (this process ending) kills every member.
HANDLE kill_on_close_job() {
    // Created on first use and deliberately kept open, since closing the handle would kill the
    // members. A failed setup is remembered as null and not tried again.
    static const HANDLE job = [] {
        HANDLE h = CreateJobObjectW(nullptr, nullptr);
        if (!h) return HANDLE(nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof info)) {
            CloseHandle(h);
            return HANDLE(nullptr);
        }
        return h;
    }();
    return job;
}
}  // namespace
#endif

void end_with_this_process(qint64 pid) {
#ifdef _WIN32
    const HANDLE job = kill_on_close_job();
    if (!job || pid <= 0) return;
    // These two rights are what assigning a process to a job requires.
    const HANDLE p = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (!p) return;
    AssignProcessToJobObject(job, p);
    CloseHandle(p);
#else
    (void)pid;
#endif
}

bool interrupt_process_group(qint64 pid) {
#ifndef _WIN32
    // Zero must not get through: kill(0) would signal this process's own group.
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(-pid), SIGINT) == 0) return true;
    // Without a group of that number, as when the child was started without the setup above, only
    // the process itself is signalled.
    return ::kill(static_cast<pid_t>(pid), SIGINT) == 0;
#else
    (void)pid;
    return false;
#endif
}

void kill_process_group(qint64 pid) {
#ifndef _WIN32
    if (pid <= 0) return;
    if (::kill(static_cast<pid_t>(-pid), SIGKILL) != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
#else
    (void)pid;
#endif
}

void return_free_memory() {
#ifdef __linux__
    malloc_trim(0);
#elif defined(_WIN32)
    HeapCompact(GetProcessHeap(), 0);
#endif
}

void kill_point(const char* point) {
    if (qgetenv("TOLV_TEST_KILL_AT") != point) return;
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), 137);
#else
    ::raise(SIGKILL);
#endif
}

}  // namespace tolv::platform
