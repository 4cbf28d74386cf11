#pragma once

#include <QtGlobal>

class QProcess;

// Child processes of outside programs (yt-dlp, ffmpeg) whose signal handling differs between
// Windows and POSIX.
namespace tolv::platform {

// Prepares `proc` so that the started program gets default signal handling (a program started
// from a background job inherits an ignored SIGINT and would never see an interrupt), runs in
// its own process group together with its own children, and dies with the thread that started
// it (Linux). On Windows it only keeps a console window from opening.
void prepare_outside_program(QProcess& proc);

// Starts `proc` without a console window (Windows); no effect elsewhere.
void hide_console(QProcess& proc);

// Makes sure the started program `pid` (and what it starts later) ends when this process ends,
// however it ends: on Windows through a job object that kills its members when its last handle
// closes; on Linux the parent-death signal set before exec already does it.
void end_with_this_process(qint64 pid);

// Asks the process group of `pid` to end the way Ctrl-C does, so the program can keep its
// partial files. False when that is not possible here (the caller then kills).
bool interrupt_process_group(qint64 pid);

// Ends the process group of `pid` at once.
void kill_process_group(qint64 pid);

// Gives the memory the heap holds free back to the system, after a burst of short-lived
// allocations (reading a long history) that left it holding far more than it now uses.
void return_free_memory();

// Ends this process at once, the way a kill does, when the environment variable
// TOLV_TEST_KILL_AT names `point`: tests cut a run off at an exact step with it. Nothing
// happens otherwise.
void kill_point(const char* point);

}  // namespace tolv::platform
