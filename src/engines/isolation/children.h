#pragma once

#include <QString>
#include <QStringList>

// The download child mode of our own executable, and how to start a child of it.
namespace tolv {

// Prefix of every protocol message a child writes on its standard output.
inline constexpr const char* MARKER = ">>>TOLV_JSON>>>";

// Download child: one job line on stdin, event lines on stdout, control lines after the job line.
int run_download(int argc, char** argv);

// What every download child needs before its job, loaded ahead (by a child waiting for its job
// line, or once by the fork server for all it forks): libcurl's own start (which loads the TLS
// library's configuration), the search for an impersonating libcurl the transfer sessions use
// (for either browser family), and the first read of the settings.
void prepare_download_child();

// Command line that starts a child of this program: the running executable, then `flag`.
QStringList worker_cmd(const QString& flag = QStringLiteral("--tolv-worker"));

// Process-creation flags for a child (CREATE_NO_WINDOW on Windows, 0 elsewhere).
unsigned long no_window();

// Lets tests point worker_cmd at another executable (empty restores the default). `forks`
// says that it is a build of this program, which can serve as the fork server of download
// children (a script standing in for a child cannot).
void set_worker_executable_for_tests(const QString& path, bool forks = false);

// Whether the worker executable can be the fork server (always, unless a test replaced it).
bool worker_can_fork();

}  // namespace tolv
