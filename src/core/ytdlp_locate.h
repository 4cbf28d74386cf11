#pragma once

#include <QString>
#include <QStringList>

namespace tolv {

// How to start yt-dlp: the program and the arguments that come before yt-dlp's own.
struct YtDlpCommand {
    QString program;
    QStringList prefix_args;
    bool valid() const { return !program.isEmpty(); }
};

// Which yt-dlp we run: the replaceable copy in the data folder when it holds a complete copy,
// otherwise the yt-dlp program on the search path. Invalid when neither exists.
YtDlpCommand ytdlp_command();

// True when some yt-dlp can be run.
bool ytdlp_available();

}  // namespace tolv
