#include "platform/desktop.h"

#include <mutex>
#include <utility>

#include <QDir>
#include <QProcess>

#ifdef _WIN32
// windows.h first: the other Windows headers use its types (its own block, so sorting keeps it so).
#include <windows.h>

#include <shellapi.h>
#endif

namespace tolv::platform {

namespace {

void start_detached(const QString& program, const QStringList& args) {
    // An argument list goes to the program as is: no shell ever sees the path.
    QProcess::startDetached(program, args);
}

void shell_open(const QString& path) {
#ifdef _WIN32
    ShellExecuteW(nullptr, L"open", reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()), nullptr,
                  nullptr, SW_SHOWNORMAL);
#else
    Q_UNUSED(path);
#endif
}

std::mutex& launcher_lock() {
    static std::mutex m;
    return m;
}

DesktopLauncher& launcher() {
    static DesktopLauncher l{start_detached, shell_open};
    return l;
}

DesktopLauncher current() {
    std::lock_guard g(launcher_lock());
    return launcher();
}

}  // namespace

DesktopLauncher set_desktop_launcher(DesktopLauncher next) {
    std::lock_guard g(launcher_lock());
    if (!next.start) next.start = start_detached;
    if (!next.shell_open) next.shell_open = shell_open;
    return std::exchange(launcher(), std::move(next));
}

void desktop_open_file(const QString& file) {
    const DesktopLauncher l = current();
#if defined(_WIN32)
    l.shell_open(file);
#elif defined(__APPLE__)
    l.start(QStringLiteral("open"), {file});
#else
    l.start(QStringLiteral("xdg-open"), {file});
#endif
}

void desktop_reveal(const QString& path, bool is_file, const QString& folder) {
    const DesktopLauncher l = current();
#if defined(_WIN32)
    if (is_file)
        l.start(QStringLiteral("explorer"),
                {QStringLiteral("/select,"), QDir::toNativeSeparators(QDir::cleanPath(path))});
    else
        l.shell_open(folder);
#elif defined(__APPLE__)
    if (is_file)
        l.start(QStringLiteral("open"), {QStringLiteral("-R"), path});
    else
        l.start(QStringLiteral("open"), {folder});
#else
    Q_UNUSED(path);
    Q_UNUSED(is_file);
    l.start(QStringLiteral("xdg-open"), {folder});
#endif
}

void show_error_box(const QString& title, const QString& text) {
#ifdef _WIN32
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.utf16()),
                reinterpret_cast<const wchar_t*>(title.utf16()), MB_OK | MB_ICONERROR);
#else
    (void)title;
    (void)text;
#endif
}

}  // namespace tolv::platform
