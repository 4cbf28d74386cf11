#include "platform/fs.h"

#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolv::platform {

namespace {
std::filesystem::path to_fs(const QString& p) {
#ifdef _WIN32
    return std::filesystem::path(p.toStdWString());
#else
    return std::filesystem::path(p.toStdString());
#endif
}
}  // namespace

bool sync_file(QFile& file) {
    if (!file.flush()) return false;
    const int fd = file.handle();
    if (fd < 0) return false;
#ifdef _WIN32
    return _commit(fd) == 0;
#else
    return ::fsync(fd) == 0;
#endif
}

bool replace_file(const QString& from, const QString& to) {
    std::error_code ec;
    std::filesystem::rename(to_fs(from), to_fs(to), ec);  // MoveFileExW(REPLACE_EXISTING) on Windows
    return !ec;
}

void sync_dir(const QString& dir) {
#ifndef _WIN32
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    (void)dir;
#endif
}

void restrict_to_owner(const QString& path) {
#ifndef _WIN32
    const QFileInfo info(path);
    ::chmod(QFile::encodeName(path).constData(), info.isDir() ? 0700 : 0600);
#else
    (void)path;  // the per-user data folder is already private to its user
#endif
}

QString executable_path() {
#ifdef _WIN32
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    return QDir::fromNativeSeparators(QString::fromWCharArray(buf, static_cast<int>(n)));
#else
    std::error_code ec;
    const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? QString() : QString::fromStdString(p.string());
#endif
}

QString executable_dir() {
    return QFileInfo(executable_path()).absolutePath();
}

}  // namespace tolv::platform
