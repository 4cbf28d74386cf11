#pragma once

#include <QString>
#include <QStringList>

namespace tolv {

enum class ProcessMode { Gui, ProbeChild, DownloadChild, ForkServer };

// The mode named by the command line: plain membership of a flag, --tolv-worker tested first,
// then --tolv-download, then --tolv-forkserver (the server download children are forked from).
ProcessMode choose_mode(const QStringList& args);

// Checks the outside components. Nothing here is fatal: the HTTP client is linked in, and a
// missing yt-dlp only makes video jobs fail later with a message naming it. Returns one
// warning text per missing component.
QStringList ensure_runtime_deps();

// The windowed program's entry (the start-up sequence and event loop); returns the exit code.
using GuiMain = int (*)(int, char**);

// What the executable runs. A child mode runs here, without the window libraries. A windowed
// start runs `built_in` when the executable carries the windowed program itself (a single-file
// build), else the GUI module beside the executable, loaded only then. Returns the exit code.
int launch(int argc, char** argv, GuiMain built_in = nullptr);

// Where the GUI module is looked for, in order (without the platform's file suffix).
QStringList gui_module_candidates();

}  // namespace tolv
