#pragma once

#include <functional>

#include <QString>
#include <QStringList>

// Handing files and folders to the desktop: the default program for a file, and the file
// manager. Everything starts detached with an argument list (never through a command shell),
// never waits and ignores failures.
namespace tolv::platform {

// How desktop requests leave the program. `start` runs a program with arguments, detached;
// `shell_open` is the Windows shell's default action on a path (unused elsewhere).
struct DesktopLauncher {
    std::function<void(const QString& program, const QStringList& args)> start;
    std::function<void(const QString& path)> shell_open;
};

// Replaces the launcher (tests record requests instead of starting anything) and returns the
// previous one; a launcher with empty members restores the real one for those members.
DesktopLauncher set_desktop_launcher(DesktopLauncher launcher);

// Opens `file` (an existing regular file) with its default program.
void desktop_open_file(const QString& file);

// Reveals `path` in the file manager: `is_file` tells whether it is a file, `folder` is the
// folder to show (the path itself for a folder, else its parent).
void desktop_reveal(const QString& path, bool is_file, const QString& folder);

// Tells the user why the program cannot start, where no window library is loaded: a message box
// on Windows (a windowed program has no console); on Linux the caller's standard error
// carries it (the desktop keeps it in the session's journal), so nothing is shown here.
void show_error_box(const QString& title, const QString& text);

}  // namespace tolv::platform
