#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "engines/isolation/child_process.h"
#include "engines/isolation/children.h"
#include "probes/probe_child.h"
#include "support/stand_in.h"

#ifdef _WIN32
#include <windows.h>
#endif

// Every test process runs with its own empty home, data and temporary folder, so no test can
// touch the user's real settings, database or downloads, and parallel test processes never
// share files (nor clean up each other's temporary ones).
// A test program started with a child flag acts as that child, so tests can run real child
// processes of their own executable; such a child keeps the folders its parent chose. A child
// started while a test's StandIn lives plays that stand-in's script instead.
int main(int argc, char** argv) {
    if (const int code = tolv::test::run_stand_in(argc, argv); code >= 0) return code;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tolv-worker") return tolv::run_worker(argc, argv);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tolv-download") return tolv::run_download(argc, argv);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tolv-forkserver") return tolv::run_fork_server(argc, argv);
    }
    QTemporaryDir root;
    if (!root.isValid()) return 2;
    const QByteArray home = (root.path() + QStringLiteral("/home")).toLocal8Bit();
    const QByteArray data = (root.path() + QStringLiteral("/home/.local/share")).toLocal8Bit();
    qputenv("HOME", home);
    qputenv("XDG_DATA_HOME", data);
    qputenv("XDG_CONFIG_HOME", home + "/.config");
    qputenv("TOLV_TEST_ROOT", root.path().toLocal8Bit());
#ifdef _WIN32
    // The home folder on Windows is USERPROFILE; the data folder comes from LOCALAPPDATA, which
    // would otherwise be the user's; browsers keep their profiles there and under APPDATA.
    qputenv("USERPROFILE", QDir::toNativeSeparators(root.path() + QStringLiteral("/home")).toLocal8Bit());
    qputenv("LOCALAPPDATA", QDir::toNativeSeparators(root.path() + QStringLiteral("/home/AppData/Local")).toLocal8Bit());
    qputenv("APPDATA", QDir::toNativeSeparators(root.path() + QStringLiteral("/home/AppData/Roaming")).toLocal8Bit());
#endif
    const QString tmp = root.path() + QStringLiteral("/tmp");
    QDir().mkpath(tmp);
    qputenv("TMPDIR", tmp.toLocal8Bit());
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
#ifdef _WIN32
    // GoogleTest on Windows watches each thread that touched its thread-local state from a thread
    // of its own. The process's end cuts those watchers off wherever they are, even inside a lock
    // the end itself then waits for: a program sometimes hung after its summary (seen under wine,
    // where a watcher was still there after the last test). Once the tests have run nothing is
    // left to do, so the folders go, the output is flushed and the process ends at once.
    root.remove();
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(rc));
#endif
    return rc;
}
