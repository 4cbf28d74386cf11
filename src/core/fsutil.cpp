#include "core/fsutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/fs.h"

namespace tolv {

bool atomic_write_file(const QString& path, const QByteArray& data, bool owner_only, const QString& tmp_path,
                       bool durable) {
    const QString tmp = tmp_path.isEmpty() ? path + QStringLiteral(".tmp") : tmp_path;
    {
        // Whatever sits at the temporary name (a stale copy, or a link planted to have its target
        // overwritten) goes first; the new file is then created afresh, and never through a link.
        QFile::remove(tmp);
        QFile f(tmp);
        // An owner-only file is created private, so no other user can open it before the
        // permissions are narrowed.
        const auto mode = QIODevice::WriteOnly | QIODevice::NewOnly;
        const bool opened = owner_only ? f.open(mode, QFileDevice::ReadOwner | QFileDevice::WriteOwner) : f.open(mode);
        if (!opened) return false;
        if (owner_only) platform::restrict_to_owner(tmp);
        if (f.write(data) != data.size() || (durable && !platform::sync_file(f))) {
            f.close();
            QFile::remove(tmp);
            return false;
        }
    }
    if (!platform::replace_file(tmp, path)) {
        QFile::remove(tmp);
        return false;
    }
    if (durable) platform::sync_dir(QFileInfo(path).absolutePath());
    return true;
}

QString normalise_dir(const QString& dir) {
    QString n = QDir::cleanPath(QDir::fromNativeSeparators(dir));
#ifdef _WIN32
    n = n.toLower();
#endif
    return n;
}

bool make_dirs(const QString& dir) {
    return !dir.isEmpty() && QDir().mkpath(dir);
}

}  // namespace tolv
