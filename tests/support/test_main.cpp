#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QTemporaryDir>

#include "engines/isolation/child_process.h"
#include "engines/isolation/children.h"
#include "probes/probe_child.h"
#include "support/private_folders.h"
#include "support/stand_in.h"

// Every test process runs with its own empty home, data and temporary folder
// (support/private_folders.h).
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
    if (!root.isValid() || !tolv::test::use_private_folders(root.path())) return 2;
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return tolv::test::end_test_process(root, RUN_ALL_TESTS());
}
