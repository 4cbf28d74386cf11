/*
 * File operations that need different system calls on Windows and elsewhere: flushing, replacing,
 * shared reading, permissions, ownership and finding the running executable. For a replacement
 * that survives a power cut, the steps belong in order: sync_file on the new file, replace_file
 * over the old one, then sync_dir on the folder. The functions keep no state between calls and
 * report failure through their results, except sync_dir and restrict_to_owner, which ignore it.
 */
#include "platform/fs.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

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

#ifndef _WIN32
namespace {
std::filesystem::path to_fs(const QString& p) {
    return std::filesystem::path(p.toStdString());
}
}  // namespace
#endif

bool sync_file(QFile& file) {
    // Qt's own buffer has to reach the system first, since the sync below covers only what the
    // system already holds.
    if (!file.flush()) return false;
    const int fd = file.handle();
    if (fd < 0) return false;
#ifdef _WIN32
    return _commit(fd) == 0;
#else
    return ::fsync(fd) == 0;
#endif
}

#ifdef _WIN32
namespace {
std::wstring native(const QString& p) {
    return QDir::toNativeSeparators(p).toStdWString();
}

// Errors that mean "someone holds the file just now", worth another try.
bool transient(DWORD err) {
    // Access denied may also be a lasting refusal; replace_file then keeps trying for about a
    // second before it reports it.
    return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
           err == ERROR_UNABLE_TO_REMOVE_REPLACED || err == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

// One attempt: ReplaceFileW where the target exists (it keeps the target's attributes and
// security), MoveFileExW where it does not or where the volume cannot replace.
DWORD replace_once(const std::wstring& from, const std::wstring& to) {
    if (ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
        return ERROR_SUCCESS;
    DWORD err = GetLastError();
    // ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 would mean the target went to a backup name; none is given.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_PARAMETER ||
        err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION || transient(err)) {
        // Write-through makes the call wait until the move is on disk. If this fails too, its
        // error replaces the first one and decides whether replace_file tries again.
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return ERROR_SUCCESS;
        err = GetLastError();
    }
    return err;
}
}  // namespace
#endif

bool replace_file(const QString& from, const QString& to) {
#ifdef _WIN32
    const std::wstring f = native(from), t = native(to);
    // The deadline is checked only after an attempt, so there is always at least one. Pauses
    // double from 2 ms through 4, 8, 16 and 32, then stay at 50.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        const DWORD err = replace_once(f, t);
        if (err == ERROR_SUCCESS) return true;
        if (!transient(err) || std::chrono::steady_clock::now() >= deadline) {
            // Puts back the error of the failed attempt, which the calls since may have
            // overwritten, for a caller that reads GetLastError.
            SetLastError(err);
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
#else
    std::error_code ec;
    // Rename swaps the target in one step, so a reader sees the old file or the new one. Both
    // paths must be on the same file system.
    std::filesystem::rename(to_fs(from), to_fs(to), ec);
    return !ec;
#endif
}

#ifdef _WIN32
std::optional<QByteArray> read_file_shared(const QString& path, qint64 limit, QString* error) {
    // Sharing all three kinds of access lets the open succeed while another process is writing the
    // file, and lets others rename or delete it meanwhile. The content may therefore change during
    // the read.
    const HANDLE h = CreateFileW(native(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = QStringLiteral("cannot open (Windows error %1)").arg(GetLastError());
        return std::nullopt;
    }
    QByteArray out;
    char buf[65536];
    for (;;) {
        DWORD want = sizeof buf;
        // A negative limit reads to the end. With 100000, the first read asks for 65536 bytes and
        // the second for 34464, then want is 0 and the loop ends.
        if (limit >= 0) want = static_cast<DWORD>(std::min<qint64>(want, limit - out.size()));
        if (want == 0) break;
        DWORD got = 0;
        if (!ReadFile(h, buf, want, &got, nullptr)) {
            if (error) *error = QStringLiteral("cannot read (Windows error %1)").arg(GetLastError());
            CloseHandle(h);
            return std::nullopt;
        }
        if (got == 0) break;
        out.append(buf, static_cast<qsizetype>(got));
    }
    CloseHandle(h);
    return out;
}
#endif

void sync_dir(const QString& dir) {
#ifndef _WIN32
    // A rename changes the directory, not the file, so the directory needs its own fsync to make
    // the new name last.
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
    // A directory also needs the execute bit, or its owner could not enter it.
    const QFileInfo info(path);
    ::chmod(QFile::encodeName(path).constData(), info.isDir() ? 0700 : 0600);
#else
    (void)path;  // the per-user data folder is already private to its user
#endif
}

bool owned_by_current_user(const QString& path) {
#ifndef _WIN32
    struct stat st {};
    // lstat looks at a symbolic link itself, so the link's owner counts and not that of its
    // target.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && st.st_uid == ::getuid();
#else
    return QFileInfo::exists(path);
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
