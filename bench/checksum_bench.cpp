// Hashing a finished download: how long the check after the last byte takes for a large file,
// from the page cache (the usual case: the download just wrote it) and from the disk.
//
//   checksum_bench [--size-mib 1024] [--dir <folder>]
//
// Writes a file of pseudo-random bytes into the folder (default: the current one), times
// hash_file for SHA-256, SHA-1 and MD5 with the file cached, then SHA-256 again after the file
// was flushed and dropped from the page cache (Linux), and deletes the file.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#ifdef __linux__
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include "core/checksum.h"

using namespace tolv;

namespace {

double seconds_for(const QString& path, HashAlgorithm a, QString& hex) {
    const auto t0 = std::chrono::steady_clock::now();
    const FileHash h = hash_file(path, a);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    hex = h.ok ? h.hex : QStringLiteral("(failed: %1)").arg(h.error);
    return s;
}

bool drop_from_cache(const QString& path) {
#ifdef __linux__
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0) return false;
    const bool ok = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return ok;
#else
    (void)path;
    return false;
#endif
}

double load_average() {
#ifdef __linux__
    double l[1] = {0};
    return ::getloadavg(l, 1) == 1 ? l[0] : -1;
#else
    return -1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 mib = 1024;
    QString dir = QDir::currentPath();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size-mib") == 0) mib = std::stoll(argv[i + 1]);
        if (std::strcmp(argv[i], "--dir") == 0) dir = QString::fromLocal8Bit(argv[i + 1]);
    }
    const QString path = QDir(dir).filePath(QStringLiteral("checksum_bench.bin"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        QByteArray block(1 << 20, Qt::Uninitialized);
        quint64 x = 0x9E3779B97F4A7C15ull;
        for (qint64 m = 0; m < mib; ++m) {
            for (qsizetype i = 0; i + 8 <= block.size(); i += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(block.data() + i, &x, 8);
            }
            f.write(block);
        }
    }
    std::printf("file: %lld MiB in %s, load average %.1f\n", static_cast<long long>(mib), qPrintable(dir),
                load_average());
    QString hex;
    seconds_for(path, HashAlgorithm::Md5, hex);  // warms the page cache
    const std::pair<const char*, HashAlgorithm> algorithms[] = {
        {"sha256", HashAlgorithm::Sha256}, {"sha1", HashAlgorithm::Sha1}, {"md5", HashAlgorithm::Md5}};
    for (const auto& [name, a] : algorithms) {
        const double s = seconds_for(path, a, hex);
        std::printf("cached  %-6s %6.2f s  %7.0f MiB/s\n", name, s, mib / s);
    }
    if (drop_from_cache(path)) {
        const double s = seconds_for(path, HashAlgorithm::Sha256, hex);
        std::printf("on disk sha256 %6.2f s  %7.0f MiB/s\n", s, mib / s);
    } else {
        std::printf("on disk: the page cache could not be dropped here\n");
    }
    std::printf("load average at the end %.1f\n", load_average());
    QFile::remove(path);
    return 0;
}
