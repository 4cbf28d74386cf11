#include "platform/claim_file.h"

#include <QByteArray>
#include <QFile>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolv::platform {

ClaimFile::~ClaimFile() {
    release();
}

#ifdef _WIN32

bool ClaimFile::try_claim(const QString& path) {
    release();
    // No sharing: while this handle is open nobody else opens the file, and closing it (also
    // when the process dies) deletes it.
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const QByteArray who = QByteArray::number(static_cast<qulonglong>(GetCurrentProcessId())) + '\n';
    DWORD written = 0;
    SetEndOfFile(h);
    WriteFile(h, who.constData(), static_cast<DWORD>(who.size()), &written, nullptr);
    handle_ = h;
    path_ = path;
    return true;
}

bool ClaimFile::settle_as(const QString&, const QByteArray&) {
    return false;
}

void ClaimFile::release() {
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    path_.clear();
}

bool ClaimFile::held() const {
    return handle_ != nullptr;
}

#else

namespace {

// `bytes` written over the file's start and the file cut to their length after, never emptied
// first: a file truncated to nothing is written out when it is closed (ext4 does so), which
// would cost every download a disk write (and a discard) for a file it then removes or renames.
bool write_over(int fd, const QByteArray& bytes) {
    const auto size = static_cast<size_t>(bytes.size());
    return ::pwrite(fd, bytes.constData(), size, 0) == static_cast<ssize_t>(size) &&
           ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

}  // namespace

bool ClaimFile::try_claim(const QString& path) {
    release();
    const QByteArray name = QFile::encodeName(path);
    // A holder that lets go removes the file while it still holds the lock; a claimer that
    // opened the old file before that gets its lock on a file nobody else sees any more, and
    // tries again with a new one.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        struct stat locked {
        }, named{};
        if (::fstat(fd, &locked) == 0 && ::lstat(name.constData(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino) {
            // Only informative: the lock is the claim, so a failed write changes nothing.
            (void)write_over(fd, QByteArray::number(static_cast<qlonglong>(::getpid())) + '\n');
            fd_ = fd;
            path_ = path;
            return true;
        }
        ::close(fd);
    }
    return false;
}

bool ClaimFile::settle_as(const QString& path, const QByteArray& contents) {
    if (fd_ < 0 || path_.isEmpty()) return false;
    // A failure leaves a claim file with other text, which nothing reads.
    if (!write_over(fd_, contents)) return false;
    if (::rename(QFile::encodeName(path_).constData(), QFile::encodeName(path).constData()) != 0) return false;
    path_.clear();  // the file is `path` now and stays; the old name may be another claim's by then
    return true;
}

void ClaimFile::release() {
    if (fd_ >= 0) {
        if (!path_.isEmpty()) ::unlink(QFile::encodeName(path_).constData());
        ::close(fd_);
    }
    fd_ = -1;
    path_.clear();
}

bool ClaimFile::held() const {
    return fd_ >= 0;
}

#endif

}  // namespace tolv::platform
