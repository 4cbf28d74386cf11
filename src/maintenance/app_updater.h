#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

// The program's own updates from the releases of its repository: finding the newest release
// and its installer, downloading and checking the installer, handing it over (Windows), and at
// start the hand-over from a stray copy to the installed one and the clean-up of stray copies.
namespace tolv {

inline constexpr const char* SETUP_HINT = "setup";
inline constexpr const char* SILENT_ARGS = "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCANCEL";
inline constexpr const char* INSTALLER_APP_ID = "7C2E4A91-3B5D-4F60-9A8E-1D2C3B4A5F60";
inline constexpr const char* INSTALLED_EXE_NAME = "Tolvane.exe";
inline constexpr const char* UPDATE_INSTALLER_NAME = "TolvaneSetup.update.exe";
inline constexpr long RELEASES_TIMEOUT_S = 15;
inline constexpr long UPDATE_DOWNLOAD_TIMEOUT_S = 60;
inline constexpr qint64 UPDATE_CHUNK = 262144;

// "https://<api host>/repos/<owner>/<repo>/releases" and the latest-release web page.
QString RELEASES_API();
QString RELEASES_PAGE();
// The installer's uninstall key name below ...\Uninstall ("{<id>}_is1").
QString INNO_UNINSTALL_KEY();

// Every run of decimal digits, first three, padded with 0.
std::array<long long, 3> parse_version(const QString& text);
bool is_newer(const QString& latest, const QString& current = QString());  // current "" = VERSION

// An installer on offer.
struct UpdateOffer {
    QString version;  // the release's tag as published
    QString url;      // the asset's browser_download_url
    QString name;
    qint64 size = 0;
    QString notes;   // the release's body, trimmed
    QString sha256;  // from the asset's "digest" ("sha256:<hex>"), lower-case; "" when not given
};

// The outcome of a check: an offer, nothing newer, or a failure with its reason.
struct UpdateCheck {
    std::optional<UpdateOffer> offer;
    QString error;  // non-empty: the check itself failed
    bool failed() const { return !error.isEmpty(); }
};

// The offer a releases list makes against `current` (none when nothing newer has an installer).
std::optional<UpdateOffer> choose_update(const nlohmann::json& releases, const QString& current);

// Asks the release API (blocking; run it on a background thread).
UpdateCheck check_for_update();

// A new private folder for one installer download, and the installer's path inside it. The
// folders of earlier downloads (left by an installer that ran, or one the user declined) are
// deleted first, so only the newest is kept.
QString new_update_installer_path();

// Downloads the installer at `url` (https on the release hosts only) to `destination` through
// "<destination>.part": progress in whole percent, `cancel` asked before each chunk. Checked
// before it is renamed into place: the size against `expected_size` (when non-zero), the
// SHA-256 digest against `expected_sha256` (when given), and the Windows executable header.
// False on any failure or cancel (the partial file is deleted); `error` says why.
bool download(const QString& url, const QString& destination, qint64 expected_size = 0,
              const QString& expected_sha256 = QString(), const std::function<void(int)>& progress = {},
              const std::function<bool()>& cancel = {}, QString* error = nullptr);

// What starting the installer came to, and what to tell the user when it did not start.
struct ApplyResult {
    enum class Outcome { Started, Missing, NotSigned, LaunchFailed, Declined };
    Outcome outcome = Outcome::Missing;
    QString detail;  // why the signature failed, the launch error, or the shell's result
    bool started() const { return outcome == Outcome::Started; }
    // The message box text for an installer that did not start ("" once started).
    QString message() const;
};

// Checks the installer's signature and starts it elevated and silent (Windows). An installer
// whose signature does not verify is deleted and never run.
ApplyResult apply_update(const QString& installer_path);

// The installed executable according to the installer's registry entry, or "".
QString installed_exe_path();

// At GUI start in a packaged Windows build: a copy that is not the installed one starts the
// installed executable with `args` (without the program path) and returns true (exit then).
bool ensure_canonical_install(const QStringList& args);

// The installed copy deletes known stray copies in the user's Downloads folder, never one
// that is newer than itself. Best effort.
void cleanup_stray_copies();

}  // namespace tolv
