#pragma once

#include <QByteArray>
#include <QString>

// Unpacking one top-level Python package out of a release archive (a wheel, which is a zip
// archive, or a source .tar.gz). Members are taken only when one of their path components is
// the package's name, and are written below that component; links and folder entries are
// skipped; a member with a ".." step or an absolute path refuses the whole archive; the number
// of members and the unpacked size are capped. Failures are thrown as RuntimeError.
namespace tolv {

inline constexpr int ARCHIVE_MAX_MEMBERS = 20000;
inline constexpr qint64 ARCHIVE_MAX_UNPACKED = 256LL * 1024 * 1024;

// Unpacks the members of `package` ("yt_dlp") from `data` into `dest` (which must exist).
// `tar_gz` selects the source-archive reader. Returns the number of files written.
int extract_package(const QByteArray& data, bool tar_gz, const QString& package, const QString& dest);

// The path below the package component for one member name: "" when the member does not
// belong to the package (or is a folder entry). Throws for an unsafe name.
QString package_member_path(const QString& member, const QString& package);

}  // namespace tolv
