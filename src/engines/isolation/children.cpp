/*
 * Builds the command line that starts a child of this program and tells whether that executable
 * can fork children, both from one override pair kept under a lock.
 */
#include "engines/isolation/children.h"

#include <mutex>

#include "platform/fs.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tolv {

namespace {
std::mutex g_lock;
QString g_override;
bool g_override_forks = false;
}  // namespace

QStringList worker_cmd(const QString& flag) {
    QString exe;
    {
        // The lock covers just the copy, so the path lookup runs outside it.
        std::lock_guard g(g_lock);
        exe = g_override;
    }
    if (exe.isEmpty()) exe = platform::executable_path();
    return {exe, flag};
}

unsigned long no_window() {
#ifdef _WIN32
    return CREATE_NO_WINDOW;
#else
    return 0;
#endif
}

void set_worker_executable_for_tests(const QString& path, bool forks) {
    std::lock_guard g(g_lock);
    g_override = path;
    g_override_forks = forks;
}

bool worker_can_fork() {
    std::lock_guard g(g_lock);
    return g_override.isEmpty() || g_override_forks;
}

}  // namespace tolv
