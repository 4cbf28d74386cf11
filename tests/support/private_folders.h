#pragma once

// Gives a test process its own empty home, data, configuration and temporary folder under one
// root, so no test can touch the user's real settings, database or downloads, and parallel test
// processes never share files (nor clean up each other's temporary ones). Child processes the
// tests start inherit the same folders.

#include <cstdio>

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#ifdef _WIN32
// Only the core of the Windows headers: a test that needs Winsock includes it after this.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace tolv::test {

// Points every folder the program or Qt looks up into `root`. Returns false (and says why) when
// the temporary folder Qt reports is not the private one: the tests would then share the user's.
inline bool use_private_folders(const QString& root) {
    const QString home = root + QStringLiteral("/home");
    qputenv("HOME", home.toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("TOLV_TEST_ROOT", root.toLocal8Bit());
#ifdef _WIN32
    // The home folder on Windows is USERPROFILE; the data folder comes from LOCALAPPDATA, which
    // would otherwise be the user's; browsers keep their profiles there and under APPDATA.
    qputenv("USERPROFILE", QDir::toNativeSeparators(home).toLocal8Bit());
    qputenv("LOCALAPPDATA", QDir::toNativeSeparators(home + QStringLiteral("/AppData/Local")).toLocal8Bit());
    qputenv("APPDATA", QDir::toNativeSeparators(home + QStringLiteral("/AppData/Roaming")).toLocal8Bit());
#endif
    const QString tmp = root + QStringLiteral("/tmp");
    if (!QDir().mkpath(tmp)) {
        std::fprintf(stderr, "cannot make the test's temporary folder %s\n", qPrintable(tmp));
        return false;
    }
    // POSIX reads TMPDIR; Windows reads TMP, then TEMP.
    qputenv("TMPDIR", tmp.toLocal8Bit());
#ifdef _WIN32
    qputenv("TMP", QDir::toNativeSeparators(tmp).toLocal8Bit());
    qputenv("TEMP", QDir::toNativeSeparators(tmp).toLocal8Bit());
#endif
    if (QDir(QDir::tempPath()).canonicalPath() != QDir(tmp).canonicalPath()) {
        std::fprintf(stderr, "the temporary folder is %s, not the test's own %s\n", qPrintable(QDir::tempPath()),
                     qPrintable(tmp));
        return false;
    }
    return true;
}

// Ends a test program whose tests have run, with their result. On Windows the process ends at
// once once its folders are gone and its output is flushed: the C++ runtime's own teardown at
// exit (the thread-local clean-up of libstdc++ over winpthreads) was seen to wait forever under
// wine after worker threads had used the network, and GoogleTest's thread watchers can be cut
// off inside a lock the teardown then waits for. Nothing is left to do at that point. Elsewhere
// this returns `rc` for main() to return.
inline int end_test_process(QTemporaryDir& root, int rc) {
#ifdef _WIN32
    root.remove();
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(rc));
#else
    (void)root;
#endif
    return rc;
}

}  // namespace tolv::test
