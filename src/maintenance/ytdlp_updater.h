#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include <QString>

class QThread;

// Keeping the replaceable yt-dlp copy current. A new release from the package index is
// checked against the digest the index gives, unpacked into a private folder beside the
// staging folder, tried (it must run and report its own version) and only then renamed into
// place as the staged copy; the GUI process promotes it to the active copy at its next start.
// A process therefore only ever sees a whole copy, never a half-written one.
namespace tolv {

class Settings;

// The package of yt-dlp's distribution and the index path that describes its releases.
inline constexpr const char* YTDLP_PACKAGE = "yt_dlp";
inline constexpr const char* YTDLP_INDEX_PATH = "/pypi/yt-dlp/json";

// Index and download limits.
inline constexpr long YTDLP_INDEX_TIMEOUT_S = 20;
inline constexpr long YTDLP_DOWNLOAD_TIMEOUT_S = 180;
// How long the copy tried at start may take to report its version.
inline constexpr int YTDLP_TRIAL_TIMEOUT_MS = 60000;
inline constexpr qint64 YTDLP_INDEX_MAX_BYTES = 32LL * 1024 * 1024;
inline constexpr qint64 YTDLP_ARCHIVE_MAX_BYTES = 128LL * 1024 * 1024;

// Dot-separated versions compared part by part as integers (a part that is not a whole number
// counts as 0; a leading part of a longer version is the smaller). <0, 0 or >0.
int compare_versions(const QString& a, const QString& b);

// What the index says about the latest release: its version and the archive chosen for it
// (the first ".whl", else the first ".tar.gz"; an empty url when neither exists).
struct IndexRelease {
    QString version;
    QString filename;
    QString url;
    QString sha256;  // lower-case hex; "" when the index gives none
};
IndexRelease read_index_answer(const nlohmann::json& answer);

// The index's address for yt-dlp.
QString ytdlp_index_url();

// Runs the copy in `dir` with --version through the same launcher as downloads. The printed
// version, or none (with the reason in `why`) when it does not run or answers nothing within
// `timeout_ms`.
// `stop` (may be null) turning true ends the run early.
std::optional<QString> run_copy_version(const QString& dir, QString* why = nullptr,
                                        int timeout_ms = YTDLP_TRIAL_TIMEOUT_MS,
                                        const std::atomic<bool>* stop = nullptr);

// Start-up, before anything runs yt-dlp. In the GUI process (`gui`): promotes a complete staged
// copy to the active one, then tries the active copy and deletes it when it does not run (the
// shipped yt-dlp is used then). Child processes change nothing: they run the active copy when
// it is complete, so a child can never delete a copy another child is running. Never throws.
void activate_updated_ytdlp(bool gui);

// The two steps of activation, for the GUI process only: promoting a complete staged copy (a
// few renames), and trying the active copy, deleting it when it does not report its own
// version within `timeout_ms`.
void promote_staged_ytdlp();
void try_active_ytdlp(int timeout_ms = YTDLP_TRIAL_TIMEOUT_MS);

// try_active_ytdlp on a background thread named "ytdlp-trial" (returned; it deletes itself
// when done): the GUI start promotes first and tries once the window is up, so a slow or
// hanging interpreter never holds the window back. A download started meanwhile runs the
// promoted copy.
QThread* try_active_ytdlp_in_background();
// Ends a trial still running (the program quits): its interpreter is killed, the copy stays,
// and this waits for the thread (at most 5 s). A null or finished trial is fine.
void stop_ytdlp_trial(QThread* trial);

// The version of the yt-dlp this process runs ("" when none runs).
QString installed_version();

// Checks the index and stages its latest release (force: even when it is not newer).
// (changed, message) for the user.
std::pair<bool, QString> update_ytdlp(bool force = false);

// Once a day (local date in `last_ytdlp_check`) when `auto_update_ytdlp` is on: starts
// update_ytdlp on a background thread named "ytdlp-update" and returns it at once (it deletes
// itself when done), or nullptr when no check is due.
QThread* maybe_auto_update_ytdlp(Settings& settings);

// The aria2c executable on the search path, or none.
std::optional<QString> find_aria2c();

}  // namespace tolv
