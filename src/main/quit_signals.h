#pragma once

#include <functional>

class QObject;

namespace tolv {

// Runs `on_quit` on the thread of `context` (the GUI thread) when the process is asked to end
// from outside: SIGTERM, SIGINT and SIGHUP on Linux and macOS (logout, system shutdown, Ctrl-C),
// the console's close, logoff and shutdown events on Windows. Installed once, before the event
// loop runs; `on_quit` is expected to end the event loop.
void install_quit_signals(QObject* context, std::function<void()> on_quit);

}  // namespace tolv
