#pragma once

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "media/ytdlp_locate.h"

class QProcess;

// Driving the yt-dlp program: its option map (yt-dlp's own option names) turned into command-line
// flags, starting and ending it, and reading its messages.
namespace tolv {

// Prefixes of the lines our progress template and file-name prints put on yt-dlp's stdout: a
// progress record, the name the finished file will have (printed before each download starts;
// streams that are merged later carry their own names, this is the merged one), and the final
// path after post-processing and moving.
inline constexpr const char* PROGRESS_TAG = "TOLVPROG ";
inline constexpr const char* NAME_TAG = "TOLVNAME ";
inline constexpr const char* FILE_TAG = "TOLVFILE ";

// The command-line arguments for an option map, always starting with --ignore-config and
// --no-colors. Keys with no command-line form are refused with RuntimeError. The URL is not
// part of it: callers append "--" and the URL.
QStringList ytdlp_args(const nlohmann::ordered_json& opts);

// `text` made literal for yt-dlp's output template: every "%" doubled, and every "$" written as a
// template field that yields "$" (yt-dlp expands environment variables such as $HOME in the
// template before filling it, and its "$$" escape does not hold on POSIX).
QString escape_template(const QString& text);

// The literal text of a template made by escape_template (and of one with no fields at all).
QString unescape_template(const QString& tmpl);

// True when the template has fields for yt-dlp to fill ("%(title)s"), beyond escape_template's.
bool template_has_fields(const QString& tmpl);

// The message of yt-dlp's failure from its standard error: the last "ERROR:" line without that
// prefix, else a usage error ("yt-dlp: error: ..."), else the last line of a traceback, else "".
QString ytdlp_error_message(const QByteArray& stderr_text);

// A failure that escaped yt-dlp's own error reporting: a Python traceback on standard error and
// no "ERROR:" line. `kind` is the exception's class name ("FileNotFoundError"), `message` its text.
struct YtDlpEscapedFailure {
    QString kind;
    QString message;
};
std::optional<YtDlpEscapedFailure> ytdlp_escaped_failure(const QByteArray& stderr_text);

// Parses one progress record printed by the template (yt-dlp writes NaN and Infinity for
// unknown numbers; they read as null). Discarded json on failure.
nlohmann::json parse_progress_record(const QByteArray& json_text);

// Outcome of one run of yt-dlp.
struct YtDlpExit {
    bool started = false;
    bool crashed = false;      // ended by a signal
    bool interrupted = false;  // we ended it (should_end returned true, or the time-out passed)
    bool timed_out = false;
    int exit_code = -1;
    QString start_error;  // why it could not be started
    QByteArray stderr_text;
};

// Runs yt-dlp with `args`, calling `on_line` for every stdout line (without its line end) as it
// arrives and `should_end` about every 100 ms. When should_end returns true or `timeout_ms`
// (0: none) passes, yt-dlp is interrupted like Ctrl-C (it keeps its partial files) and killed
// when it has not ended after `grace_ms`. Blocks the calling thread; needs no event loop.
YtDlpExit run_ytdlp(const YtDlpCommand& cmd, const QStringList& args,
                    const std::function<void(const QByteArray&)>& on_line, const std::function<bool()>& should_end,
                    int timeout_ms = 0, int grace_ms = 3000);

}  // namespace tolv
