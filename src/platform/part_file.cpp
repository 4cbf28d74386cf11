#include "platform/part_file.h"

#include <cerrno>
#include <cstring>

#include <QFile>
#include <QFileInfo>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolv::platform {

PartFile::~PartFile() { close(); }

#ifdef _WIN32

void PartFile::set_error() {
    const DWORD code = GetLastError();
    wchar_t* buf = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    error_ = buf ? QString::fromWCharArray(buf).trimmed() : QStringLiteral("error %1").arg(code);
    if (buf) LocalFree(buf);
}

bool PartFile::open(const QString& path, bool create) {
    close();
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_error();
        return false;
    }
    handle_ = h;
    return true;
}

bool PartFile::is_open() const { return handle_ != nullptr; }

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

void PartFile::set_error() { error_ = QString::fromLocal8Bit(std::strerror(errno)); }

bool PartFile::open(const QString& path, bool create) {
    close();
    const QByteArray p = QFile::encodeName(path);
    fd_ = ::open(p.constData(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd_ < 0) {
        set_error();
        return false;
    }
    return true;
}

bool PartFile::is_open() const { return fd_ >= 0; }

void PartFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool PartFile::write_at(long long offset, const char* data, long long n) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd_, data, static_cast<size_t>(n), static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            set_error();
            return false;
        }
        if (w == 0) {
            error_ = QStringLiteral("no space written");
            return false;
        }
        offset += w;
        data += w;
        n -= w;
    }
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

#endif

long long file_length(const QString& path) {
    const QFileInfo fi(path);
    if (!fi.exists() || !fi.isFile()) return -1;
    return fi.size();
}

}  // namespace tolv::platform
