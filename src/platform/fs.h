#pragma once

#include <QString>

class QFile;

// File-system operations whose form differs between Windows and POSIX.
namespace tolv::platform {

// Flushes Qt's buffer and the operating system's cache of `file` to the disk.
bool sync_file(QFile& file);

// Moves `from` over `to` in one step, replacing `to` when it exists.
bool replace_file(const QString& from, const QString& to);

// Makes a completed rename in `dir` durable (POSIX); a no-op where not needed.
void sync_dir(const QString& dir);

// Makes `path` readable and writable by its owner only (files 0600, folders 0700 on POSIX).
void restrict_to_owner(const QString& path);

// Folder holding the running executable (works before any Qt application object exists).
QString executable_dir();

// Full path of the running executable.
QString executable_path();

}  // namespace tolv::platform
