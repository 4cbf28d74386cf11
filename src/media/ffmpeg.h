#pragma once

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

// A folder holding FFmpeg, or none. Never downloads: the remembered folder, then ffmpeg on the
// search path, then an earlier unpacking in FFMPEG_DIR (put at the front of PATH).
std::optional<QString> find_ffmpeg();

// find_ffmpeg, and on Windows a fetch of the portable build when none is found. Blocks for
// as long as the download takes; never call it on a download thread.
std::optional<QString> ensure_ffmpeg();

// Runs ensure_ffmpeg on a background thread and returns at once.
void ensure_ffmpeg_async();

// The first folder under `root` (top down, parents before children) that directly contains a
// file named `exe_name`.
std::optional<QString> _find_unpacked(const QString& root, const QString& exe_name);

// Downloads `url` (180 s time-out, an HTTP error status fails) to a temporary .zip and, only when
// it matches the SHA-256 published beside it ("<url>.sha256"), unpacks it into `folder` and
// returns the folder holding `exe_name`. None on any failure.
std::optional<QString> _fetch_build(const QString& url, const QString& folder, const QString& exe_name);

// Unpacks every member of the zip archive `zip_path` into `folder`, keeping its folder
// structure; drive letters, leading separators and "." / ".." steps are dropped from member
// paths, so nothing is ever written outside `folder`. False when the archive cannot be read.
bool extract_zip(const QString& zip_path, const QString& folder);

// The member path made safe for extraction ("" when nothing remains).
QString _safe_member_path(const QString& member);

// Forgets the remembered folder (tests).
void _reset_ffmpeg_for_tests();

}  // namespace tolv
