#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

class QFile;

// File-system operations whose form differs between Windows and POSIX.
namespace tolv::platform {

// Flushes Qt's buffer and the operating system's cache of `file` to the disk.
bool sync_file(QFile& file);

// Moves `from` over `to` in one step, replacing `to` when it exists. On Windows a file that
// another handle holds open without delete sharing cannot be replaced; such a refusal is retried
// for up to a second (an indexer, a virus scanner or a reader of our own lets go soon).
bool replace_file(const QString& from, const QString& to);

#ifdef _WIN32
// Reads up to `limit` bytes of `path` (all of it when `limit` is negative) through a handle with
// delete sharing, so a reader never makes a writer's replace step fail (any handle on POSIX
// allows that). Empty with `error` set when the file cannot be opened or read.
std::optional<QByteArray> read_file_shared(const QString& path, qint64 limit = -1, QString* error = nullptr);
#endif

// Makes a completed rename in `dir` durable (POSIX); a no-op where not needed.
void sync_dir(const QString& dir);

// Makes `path` readable and writable by its owner only (files 0600, folders 0700 on POSIX).
void restrict_to_owner(const QString& path);

// True when `path` itself (a link is not followed) belongs to the user running this process.
// On Windows, where the temporary and data folders are the user's own, any existing path is.
bool owned_by_current_user(const QString& path);

// Folder holding the running executable (works before any Qt application object exists).
QString executable_dir();

// Full path of the running executable.
QString executable_path();

}  // namespace tolv::platform
