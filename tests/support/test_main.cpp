#include <cstdlib>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Every test process runs with its own empty home and data folder, so no test can touch the
// user's real settings, database or downloads, and parallel test processes never share files.
int main(int argc, char** argv) {
    QTemporaryDir root;
    if (!root.isValid()) return 2;
    const QByteArray home = (root.path() + QStringLiteral("/home")).toLocal8Bit();
    const QByteArray data = (root.path() + QStringLiteral("/home/.local/share")).toLocal8Bit();
    qputenv("HOME", home);
    qputenv("XDG_DATA_HOME", data);
    qputenv("TOLV_TEST_ROOT", root.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
