#pragma once

#include <functional>
#include <optional>

#include <QString>

// Finding FFmpeg, and fetching a portable build into the data folder on Windows.
namespace tolv {

// Folder "_ffmpeg" in the data folder, where a portable build is unpacked.
QString FFMPEG_DIR();

// The executable's name: "ffmpeg.exe" on Windows, "ffmpeg" elsewhere.
QString ffmpeg_exe_name();

// Path of the portable build on the download host.
inline constexpr const char* FFMPEG_ARCHIVE_PATH = "/ffmpeg/builds/ffmpeg-release-essentials.zip";

// The download host of the portable build (a build setting, TOLV_FFMPEG_HOST), and the
// build's address on it.
QString ffmpeg_download_host();
QString ffmpeg_archive_url();

// A fetch ends when no byte has arrived for this long, however long the whole transfer takes;
// connecting may take this long.
inline constexpr long FFMPEG_STALL_TIMEOUT_S = 60;
inline constexpr long FFMPEG_CONNECT_TIMEOUT_S = 30;

// What fetching the portable build came to: the folder holding the executable, or why there is
// none (a sentence part, "the download host publishes no checksum for it").
struct FfmpegFetch {
    std::optional<QString> dir;
    QString why;
};

// A folder holding FFmpeg, or none. Never downloads: the remembered folder, then ffmpeg on the
// search path, then an earlier unpacking in FFMPEG_DIR (put at the front of PATH).
std::optional<QString> find_ffmpeg();

// find_ffmpeg, and on Windows a fetch of the portable build when none is found. Blocks for
// as long as the download takes; never call it on a download thread. `why` (may be null) gets
// why a fetch that was tried failed ("" when none was tried or it worked).
std::optional<QString> ensure_ffmpeg(QString* why = nullptr);

// Runs ensure_ffmpeg on a background thread and returns at once. `on_failure` (may be empty)
// is called on that thread with why a fetch that was tried failed.
void ensure_ffmpeg_async(std::function<void(const QString& why)> on_failure = {});

// The first folder under `root` (top down, parents before children) that directly contains a
// file named `exe_name`.
std::optional<QString> _find_unpacked(const QString& root, const QString& exe_name);

// Downloads `url` to a temporary .zip (an HTTP error status fails, and so does `stall_s`
// seconds without a byte; progress goes to the log) and, only when it matches the SHA-256
// published beside it ("<url>.sha256"), unpacks it into `folder`. The folder holding
// `exe_name`, or why there is none (also logged as a warning).
FfmpegFetch _fetch_build(const QString& url, const QString& folder, const QString& exe_name,
                         long stall_s = FFMPEG_STALL_TIMEOUT_S);

// Unpacks every member of the zip archive `zip_path` into `folder`, keeping its folder
// structure; drive letters, leading separators and "." / ".." steps are dropped from member
// paths, so nothing is ever written outside `folder`. False when the archive cannot be read.
bool extract_zip(const QString& zip_path, const QString& folder);

// The member path made safe for extraction ("" when nothing remains).
QString _safe_member_path(const QString& member);

// Forgets the remembered folder (tests).
void _reset_ffmpeg_for_tests();

}  // namespace tolv
