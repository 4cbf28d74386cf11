#include "core/ytdlp_locate.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "core/config.h"

namespace tolv {

YtDlpCommand ytdlp_command() {
    const QString copy = ytdlp_dir();
    if (QFileInfo::exists(QDir(copy).filePath(QStringLiteral("yt_dlp/__main__.py")))) {
        QString python = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
        if (python.isEmpty()) python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (!python.isEmpty()) return {python, {QStringLiteral("-m"), QStringLiteral("yt_dlp")}};
    }
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("yt-dlp"));
    if (!exe.isEmpty()) return {exe, {}};
    return {};
}

bool ytdlp_available() { return ytdlp_command().valid(); }

}  // namespace tolv
