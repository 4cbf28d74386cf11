#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class QProcess;

namespace tolv {

// How to start yt-dlp: the program, the arguments that come before yt-dlp's own, and the
// module folder that must come first on Python's module path (the replaceable copy), if any.
struct YtDlpCommand {
    QString program;
    QStringList prefix_args;
    QString python_path;  // empty: the program finds its own yt_dlp package
    bool valid() const { return !program.isEmpty(); }
    // "<program> <prefix args>" for messages and the log.
    QString describe() const;
    // Environment for the yt-dlp process: `base` with the copy first on PYTHONPATH.
    QProcessEnvironment environment(const QProcessEnvironment& base = QProcessEnvironment::systemEnvironment()) const;
    // Sets program, arguments (prefix args, then `args`) and environment on `proc`.
    void apply(QProcess& proc, const QStringList& args) const;
};

// True when `dir` holds a complete yt-dlp copy: yt_dlp/__init__.py, __main__.py and version.py.
bool is_complete_ytdlp_copy(const QString& dir);

// Version text of the copy in `dir`, read from yt_dlp/version.py without running it ("" when none).
QString ytdlp_copy_version(const QString& dir);

// The Python interpreter used to run a copy ("" when none is found).
QString python_for_copy();

// Which yt-dlp we run: the replaceable copy in the data folder (run as a Python package with
// that folder first on the module path) when it holds a complete copy, otherwise the yt-dlp
// program on the search path. Invalid when neither exists.
YtDlpCommand ytdlp_command();

// True when some yt-dlp can be run.
bool ytdlp_available();

// The message for a missing yt-dlp, naming what was looked for.
QString ytdlp_missing_message();

// Whether the yt-dlp in use accepts --impersonate. Asked once per command and process
// (`yt-dlp --help`), then remembered.
bool ytdlp_supports_impersonation();

// Same for an explicit command (tests).
bool ytdlp_supports_impersonation(const YtDlpCommand& cmd);

}  // namespace tolv
