#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "core/job.h"  // now_iso() lives with the job record

// Stateless text and link helpers shared by every part of the program. None of them needs a
// widget or an event loop, and all of them may be called from any thread.
namespace tolv {

// Shown by the display functions when there is nothing to show.
inline const QString DASH = QStringLiteral("\u2014");

// Link endings that name a web page rather than a file (lower case, dot included).
const QStringList& PAGE_EXT();

// The longest suffix we ever put behind a download's file name while working on it
// (partial file ".part", its journal ".part.meta" and the journal's temporary sibling).
inline const QString LONGEST_WORK_SUFFIX = QStringLiteral(".part.meta.tmp");

// The longest file name the platform takes: 255 UTF-8 bytes (POSIX) or 255 UTF-16 units (Windows).
inline constexpr int NAME_MAX_UNITS = 255;

// True when the lower-cased link mentions YouTube's main or short-link domain.
bool is_youtube(const QString& url);

// Creates `path` and its missing parents; an existing folder is fine, an empty path does nothing.
// Any other failure is thrown as std::filesystem::filesystem_error (kind "OSError").
void ensure_dir_safe(const QString& path);

// "512.0 B", "1.5 KB", ... "TB"; "—" for 0, less, or a value that is not a whole number.
// The QVariant forms take integers, finite floating values (cut toward zero) and texts holding
// a whole number; anything else (including a null QVariant) gives "—".
QString human_size(qint64 n);
QString human_size(const QVariant& n);
// As human_size with "B/s" ... "TB/s".
QString human_speed(qint64 n);
QString human_speed(const QVariant& n);

// Percent text of the progress column: "100%" when complete, otherwise 0..99 rounded
// half-to-even ("42%"); absent counts as 0.
QString progress_label(std::optional<double> progress, bool is_complete);

// "1h 1m 1s", "1m 1s", "59s"; "—" for 0, less, or a value that is not a whole number.
QString human_eta(qint64 s);
QString human_eta(const QVariant& s);

// A typed speed limit ("2 MB/s", "500kb", "1.5g", "1 Mbps", "300") in bytes per second;
// absent for empty or malformed text (or a value beyond the range of qint64).
std::optional<qint64> parse_speed(const QString& text);

// A name that is safe as a single file name: no folder parts, no forbidden characters, at most
// 200 characters, never empty ("file-" + 8 hex digits unless `fallback` is given), and short
// enough that the name plus LONGEST_WORK_SUFFIX fits the file system (the extension is kept).
QString sanitize_filename(const QString& name, const QString& fallback = QString());

// Shortens `name` (keeping its extension, never splitting a character) so that the name plus
// LONGEST_WORK_SUFFIX fits the platform's name limit; a name that fits comes back unchanged.
QString fit_file_name(const QString& name);

// Starts with http://, https:// or magnet:? and holds no line break or blank.
bool looks_like_url(const QString& text);
// An http(s) link whose host contains a dot (checked before a job is created).
bool is_downloadable_url(const QString& text);
// A downloadable link whose path ends in a file extension that is not a web page's.
bool is_direct_file_url(const QString& text);

// How many numbered names unique_path tries before it gives up.
inline constexpr int UNIQUE_PATH_TRIES = 10000;

// `path` when nothing exists there, else the first free "stem (i).ext" beside it. With `busy`,
// a name that does not exist but for which busy(name) is true counts as taken too. Throws
// RuntimeError when "stem (1).ext" to "stem (UNIQUE_PATH_TRIES).ext" are all taken: a file
// system that shortens long names makes every numbered name the same file, and the count would
// never end.
QString unique_path(const QString& path, const std::function<bool(const QString&)>& busy = {});

// Decodes "%HH" escapes; a "%" not followed by two hexadecimal digits stays as it is
// ("50%off.pdf" is a name, not an escape).
QByteArray percent_decode(const QByteArray& in);

// A file name for a link: its last path component, percent-decoded (UTF-8), sanitized.
QString guess_filename_from_url(const QString& url);

// JobType::YOUTUBE, JobType::HLS or JobType::HTTP.
JobType detect_type(const QString& url);

// The default request headers, name -> value (QString). A new map on every call. Header names
// are case-insensitive: whoever merges other headers over these must compare names with
// Qt::CaseInsensitive (a forwarded "user-agent" replaces our "User-Agent").
QVariantMap default_headers();

// Opens an existing regular file with the desktop's default program; never waits, ignores failures.
void open_file(const QString& path);
// Shows a file (selected, where the platform can) or folder in the file manager; falls back to
// the parent folder of a missing path; never waits, ignores failures.
void open_in_explorer(const QString& path);

namespace detail {
// sanitize_filename with the platform rules chosen by the caller (tests cover both).
QString sanitize_filename(const QString& name, const QString& fallback, bool windows_rules);
// fit_file_name against a budget of `max_units`, counted in UTF-16 units or in UTF-8 bytes.
QString fit_file_name(const QString& name, int max_units, bool utf16_units);
// "file-" followed by 8 random lower-case hexadecimal digits.
QString random_file_name();
}  // namespace detail

}  // namespace tolv
