#include "platform/small_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <QFile>
#include <QFileInfo>

#include "platform/fs.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolv::platform {

namespace {

SmallFile failed(SmallFileError error, QString reason) {
    SmallFile r;
    r.error = error;
    r.reason = std::move(reason);
    return r;
}

SmallFile too_large(qint64 max_bytes) {
    return failed(SmallFileError::TooLarge, QStringLiteral("larger than %1 bytes").arg(max_bytes));
}

}  // namespace

#ifndef _WIN32

SmallFile read_small_file(const QString& path, qint64 max_bytes) {
    // O_NONBLOCK: opening a FIFO does not wait for a writer. The type is checked on the open
    // descriptor, so nothing can be swapped in between the check and the read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT) return failed(SmallFileError::Missing, QStringLiteral("does not exist"));
        return failed(SmallFileError::Unreadable,
                      QStringLiteral("cannot be opened: %1").arg(QString::fromLocal8Bit(std::strerror(e))));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failed(SmallFileError::Unreadable,
                      QStringLiteral("cannot be examined: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    if (!S_ISREG(st.st_mode)) return failed(SmallFileError::NotRegular, QStringLiteral("is not a regular file"));
    if (st.st_size > max_bytes) return too_large(max_bytes);
    // A regular file never blocks; back to blocking reads all the same.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Room for what the file holds now and one byte more, growing only if it grows (up to one
    // byte past the bound, which tells a file that got too large).
    const qsizetype limit = static_cast<qsizetype>(max_bytes) + 1;
    QByteArray data;
    data.resize(std::min<qsizetype>(static_cast<qsizetype>(st.st_size) + 1, limit));
    qsizetype have = 0;
    for (;;) {
        if (have == data.size()) {
            if (have == limit) break;
            data.resize(std::min<qsizetype>(have * 2, limit));
        }
        const ssize_t n = ::read(fd, data.data() + have, static_cast<size_t>(data.size() - have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return failed(SmallFileError::Unreadable,
                          QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        if (n == 0) break;
        have += n;
    }
    if (have > max_bytes) return too_large(max_bytes);
    data.truncate(have);
    SmallFile r;
    r.bytes = std::move(data);
    return r;
}

#else

SmallFile read_small_file(const QString& path, qint64 max_bytes) {
    const QFileInfo info(path);
    if (!info.exists()) return failed(SmallFileError::Missing, QStringLiteral("does not exist"));
    // Device names and pipes are no files on disk; QFileInfo tells only files on disk as files.
    if (!info.isFile()) return failed(SmallFileError::NotRegular, QStringLiteral("is not a regular file"));
    if (info.size() > max_bytes) return too_large(max_bytes);
    // With delete sharing: a save (ours or another process's) may replace the file meanwhile.
    QString error;
    std::optional<QByteArray> data = read_file_shared(path, max_bytes + 1, &error);
    if (!data) return failed(SmallFileError::Unreadable, error);
    if (data->size() > max_bytes) return too_large(max_bytes);
    SmallFile r;
    r.bytes = std::move(data);
    return r;
}

#endif

}  // namespace tolv::platform
