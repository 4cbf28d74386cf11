#pragma once

#include <QString>
#include <QStringList>

namespace tolv {

enum class ProcessMode { Gui, ProbeChild, DownloadChild };

// The mode named by the command line: plain membership of a flag, --tolv-worker tested first.
ProcessMode choose_mode(const QStringList& args);

// Checks the outside components. Nothing here is fatal: the HTTP client is linked in, and a
// missing yt-dlp only makes video jobs fail later with a message naming it. Returns one
// warning text per missing component.
QStringList ensure_runtime_deps();

// The whole program: mode choice, start-up sequence, event loop. Returns the exit code.
int app_main(int argc, char** argv);

}  // namespace tolv
