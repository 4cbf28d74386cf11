#include "platform/part_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QFile>
#include <QFileInfo>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#endif
#endif

namespace tolv::platform {

PartFile::~PartFile() {
    close();
}

void PartFile::write_back_every(long long bytes) {
    write_back_every_ = bytes;
}

#ifdef _WIN32

void PartFile::start_write_back() {}

void PartFile::set_error() {
    const DWORD code = GetLastError();
    wchar_t* buf = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    error_ = buf ? QString::fromWCharArray(buf).trimmed() : QStringLiteral("error %1").arg(code);
    if (buf) LocalFree(buf);
    no_space_ = code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
    too_large_ = code == ERROR_FILE_TOO_LARGE;
}

bool PartFile::open(const QString& path, bool create) {
    close();
    const auto* w = reinterpret_cast<const wchar_t*>(path.utf16());
    // A link (or junction) where the partial file belongs is never written through.
    const DWORD attrs = GetFileAttributesW(w);
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (!create) {
            error_ = QStringLiteral("%1 is a link, not a file").arg(path);
            no_space_ = too_large_ = false;
            return false;
        }
        if (!DeleteFileW(w) && !RemoveDirectoryW(w)) {
            set_error();
            return false;
        }
    }
    HANDLE h = CreateFileW(w, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_error();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(h);  // a link put there between the check and the open
        error_ = QStringLiteral("%1 is a link, not a file").arg(path);
        no_space_ = too_large_ = false;
        return false;
    }
    if (info.nNumberOfLinks > 1) {
        // A hard link: its bytes are another file's too. Like a link it is never written through;
        // the name goes (the other file keeps its bytes) and a new file takes its place.
        CloseHandle(h);
        if (!create) {
            error_ = QStringLiteral("%1 is linked to another file").arg(path);
            no_space_ = too_large_ = false;
            return false;
        }
        if (!DeleteFileW(w)) {
            set_error();
            return false;
        }
        h = CreateFileW(w, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            set_error();
            return false;
        }
    }
    handle_ = h;
    return true;
}

bool PartFile::is_open() const {
    return handle_ != nullptr;
}

void PartFile::close() {
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

bool PartFile::write_at(long long offset, const char* data, long long n) {
    while (n > 0) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
        ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD done = 0;
        const DWORD want = static_cast<DWORD>(n > (1 << 30) ? (1 << 30) : n);
        if (!WriteFile(static_cast<HANDLE>(handle_), data, want, &done, &ov) || done == 0) {
            set_error();
            return false;
        }
        offset += done;
        data += done;
        n -= done;
    }
    return true;
}

bool PartFile::sync_data() {
    if (!FlushFileBuffers(static_cast<HANDLE>(handle_))) {
        set_error();
        return false;
    }
    return true;
}

long long PartFile::size() const {
    LARGE_INTEGER s;
    if (!GetFileSizeEx(static_cast<HANDLE>(handle_), &s)) return -1;
    return s.QuadPart;
}

bool PartFile::allocate(long long n) {
    // A smaller allocation than the file's length would cut the file.
    if (size() >= n) return true;
    FILE_ALLOCATION_INFO info;
    info.AllocationSize.QuadPart = n;
    if (!SetFileInformationByHandle(static_cast<HANDLE>(handle_), FileAllocationInfo, &info, sizeof info)) {
        set_error();
        return false;
    }
    return true;
}

bool PartFile::in_memory() const {
    return false;
}

bool PartFile::has_room_for(long long) const {
    return true;
}

PartMapping::~PartMapping() {
    unmap();
}

bool PartMapping::map(const PartFile&, long long) {
    error_ = QStringLiteral("mapping a partial file is not supported here");
    return false;
}

void PartMapping::unmap() {}

bool PartMapping::prepare(long long, long long, bool& no_space, QString& why) const {
    no_space = false;
    why = error_;
    return false;
}

void PartMapping::release(long long, long long) const {}

bool PartFile::resize(long long n) {
    FILE_END_OF_FILE_INFO info;
    info.EndOfFile.QuadPart = n;
    if (!SetFileInformationByHandle(static_cast<HANDLE>(handle_), FileEndOfFileInfo, &info, sizeof info)) {
        set_error();
        return false;
    }
    return true;
}

#else

void PartFile::set_error() {
    const int code = errno;
    error_ = QString::fromLocal8Bit(std::strerror(code));
    no_space_ = code == ENOSPC || code == EDQUOT;
    too_large_ = code == EFBIG;
}

bool PartFile::open(const QString& path, bool create) {
    close();
    const QByteArray p = QFile::encodeName(path);
    constexpr int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    fd_ = ::open(p.constData(), flags | (create ? O_CREAT : 0), 0644);
    if (fd_ < 0 && create && errno == ELOOP) {
        // A symbolic link where the partial file belongs: the link goes, what it points to stays
        // untouched, and a new file takes its place.
        struct stat st;
        if (::lstat(p.constData(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(p.constData()) == 0)
            fd_ = ::open(p.constData(), flags | O_CREAT | O_EXCL, 0644);
    }
    if (fd_ < 0) {
        set_error();
        return false;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close();
        error_ = QStringLiteral("%1 is not a regular file").arg(path);
        no_space_ = too_large_ = false;
        return false;
    }
    if (st.st_nlink > 1) {
        // A hard link: its bytes are another file's too. Like a symbolic link it is never written
        // through; the name goes (the other file keeps its bytes) and a new file takes its place.
        close();
        if (!create) {
            error_ = QStringLiteral("%1 is linked to another file").arg(path);
            no_space_ = too_large_ = false;
            return false;
        }
        if (::unlink(p.constData()) != 0 || (fd_ = ::open(p.constData(), flags | O_CREAT | O_EXCL, 0644)) < 0) {
            set_error();
            fd_ = -1;
            return false;
        }
    }
    return true;
}

bool PartFile::is_open() const {
    return fd_ >= 0;
}

void PartFile::close() {
    if (fd_ >= 0) {
        if (write_back_every_ > 0) start_write_back();
        ::close(fd_);
    }
    fd_ = -1;
    run_start_ = run_end_ = 0;
}

void PartFile::start_write_back() {
#ifdef __linux__
    // Errors are not kept: a file system without it stays as it was, and a failed write to the
    // disk shows in the next sync_data().
    if (run_end_ > run_start_)
        ::sync_file_range(fd_, static_cast<off_t>(run_start_), static_cast<off_t>(run_end_ - run_start_),
                          SYNC_FILE_RANGE_WRITE);
#endif
    run_start_ = run_end_;
}

bool PartFile::write_at(long long offset, const char* data, long long n) {
    if (write_back_every_ > 0) {
        if (offset != run_end_) {
            start_write_back();
            run_start_ = run_end_ = offset;
        }
        run_end_ = offset + n;  // counted ahead: a failed write ends with an error anyway
    }
    while (n > 0) {
        const ssize_t w = ::pwrite(fd_, data, static_cast<size_t>(n), static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            set_error();
            return false;
        }
        if (w == 0) {
            error_ = QStringLiteral("no space written");
            no_space_ = true;
            too_large_ = false;
            return false;
        }
        offset += w;
        data += w;
        n -= w;
    }
    if (write_back_every_ > 0 && run_end_ - run_start_ >= write_back_every_) start_write_back();
    return true;
}

bool PartFile::sync_data() {
    if (::fdatasync(fd_) != 0) {
        set_error();
        return false;
    }
    return true;
}

long long PartFile::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

bool PartFile::allocate(long long n) {
    // Allocates the holes only: bytes already written keep their data, the length may grow.
    int rc;
    do {
        rc = ::fallocate(fd_, 0, 0, static_cast<off_t>(n));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        set_error();
        return false;
    }
    return true;
}

bool PartFile::resize(long long n) {
    if (::ftruncate(fd_, static_cast<off_t>(n)) != 0) {
        set_error();
        return false;
    }
    return true;
}

bool PartFile::in_memory() const {
#ifdef __linux__
    struct statfs fs;
    return ::fstatfs(fd_, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
#else
    return false;
#endif
}

bool PartFile::has_room_for(long long n) const {
    struct stat st;
    struct statvfs fs;
    if (::fstat(fd_, &st) != 0 || ::fstatvfs(fd_, &fs) != 0) return true;
    const long long held = static_cast<long long>(st.st_blocks) * 512;
    return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) >= n - held;
}

PartMapping::~PartMapping() {
    unmap();
}

bool PartMapping::map(const PartFile& file, long long n) {
    unmap();
    void* p = ::mmap(nullptr, static_cast<size_t>(n), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd_, 0);
    if (p == MAP_FAILED) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    data_ = static_cast<char*>(p);
    size_ = n;
    // A system that cannot give pages ahead (before Linux 5.14) could only end the process when
    // a copy meets a full file system: the mapping is not used there.
    bool no_space = false;
    if (!prepare(0, 1, no_space, error_) && !no_space) {
        unmap();
        return false;
    }
    return true;
}

void PartMapping::unmap() {
    if (data_) ::munmap(data_, static_cast<size_t>(size_));
    data_ = nullptr;
    size_ = 0;
}

bool PartMapping::prepare(long long offset, long long n, bool& no_space, QString& why) const {
    no_space = false;
#if defined(__linux__)
    // Whole pages: a page shared with the neighbouring bytes is only made present, never changed.
    static const long long page = ::sysconf(_SC_PAGESIZE);
    const long long from = offset / page * page;
    const long long to = std::min(size_, (offset + n + page - 1) / page * page);
    int rc;
    do {
        rc = ::madvise(data_ + from, static_cast<size_t>(to - from), MADV_POPULATE_WRITE);
    } while (rc != 0 && (errno == EINTR || errno == EAGAIN));
    if (rc == 0) return true;
    // EFAULT: a page could not be had, where a copy would have ended the process.
    no_space = errno == EFAULT || errno == ENOSPC;
    why = no_space ? QString::fromLocal8Bit(std::strerror(ENOSPC)) : QString::fromLocal8Bit(std::strerror(errno));
    return false;
#else
    (void)offset;
    (void)n;
    why = QStringLiteral("pages cannot be given ahead here");
    return false;
#endif
}

void PartMapping::release(long long offset, long long n) const {
    static const long long page = ::sysconf(_SC_PAGESIZE);
    const long long from = (offset + page - 1) / page * page;
    const long long to = (offset + n) / page * page;
    if (to > from) ::madvise(data_ + from, static_cast<size_t>(to - from), MADV_DONTNEED);
}

#endif

long long file_length(const QString& path) {
#ifdef _WIN32
    const QFileInfo fi(path);
    if (fi.isSymLink() || !fi.exists() || !fi.isFile()) return -1;
    // A file with more than one name holds another file's bytes too: none of ours.
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    BY_HANDLE_FILE_INFORMATION info;
    const bool one_name = GetFileInformationByHandle(h, &info) && info.nNumberOfLinks <= 1;
    CloseHandle(h);
    return one_name ? fi.size() : -1;
#else
    // A file with more than one name holds another file's bytes too: none of ours.
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return -1;
    return static_cast<long long>(st.st_size);
#endif
}

}  // namespace tolv::platform
