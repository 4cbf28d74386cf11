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

// What the executable runs. A child mode runs here, in a process that never loads the window
// libraries; the windowed program lives in the GUI module beside the executable, loaded only
// for a GUI start. Returns the exit code.
int launch(int argc, char** argv);

// Where the GUI module is looked for, in order (without the platform's file suffix).
QStringList gui_module_candidates();

}  // namespace tolv
