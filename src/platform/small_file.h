#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace tolv::platform {

// Why read_small_file gave nothing.
enum class SmallFileError {
    Missing,     // nothing by that name
    NotRegular,  // a folder, a FIFO, a device or a socket (a link to one counts as one)
    TooLarge,    // longer than the caller allows
    Unreadable,  // there, but could not be opened or read
};

struct SmallFile {
    std::optional<QByteArray> bytes;  // the whole file when it could be read
    SmallFileError error = SmallFileError::Missing;
    QString reason;  // what went wrong, in words, for a log line
};

// Reads a whole file of at most `max_bytes`. Only regular files are read (links are followed
// to one): opening never waits on a FIFO and reading never runs on without end, as it would on
// a device such as /dev/zero. A file that grows past the bound while it is read is too large.
SmallFile read_small_file(const QString& path, qint64 max_bytes);

}  // namespace tolv::platform
