#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariantList>

// Handing the browser's cookies to yt-dlp: Netscape cookie files written from forwarded
// cookies, private copies of a user's cookie file, and the browser cookie store yt-dlp may read.
namespace tolv {

// Browser keys yt-dlp can read cookies from, in order, with the folder whose existence means
// the browser is installed.
const std::vector<std::pair<QString, QString>>& SUPPORTED();

// The four-part value yt-dlp takes for browser cookies; only the browser key is ever set.
struct BrowserCookieSpec {
    QString browser;
    std::optional<QString> profile;
    std::optional<QString> keyring;
    std::optional<QString> container;
    bool operator==(const BrowserCookieSpec&) const = default;
    // The value of yt-dlp's --cookies-from-browser ("firefox", "chrome:Profile 1", ...).
    QString to_arg() const;
};

// Writes the cookies into a fresh owner-only file "ck_<12 hex>.txt" in `folder` (created
// owner-only). Structured cookies win; the header is used only when they yield no line.
// Absent when there was nothing to write or writing failed.
std::optional<QString> write_cookiefile(const std::optional<QVariantList>& cookies,
                                        const std::optional<QString>& cookie_header, const QString& url,
                                        const QString& folder);

// The Netscape cookie-file text `write_cookiefile` would write ("" when there is no line).
QByteArray cookiefile_text(const std::optional<QVariantList>& cookies, const std::optional<QString>& cookie_header,
                           const QString& url);

// Copies the user's cookie file `source` to a fresh owner-only file in `folder`, so yt-dlp
// (which rewrites the file it is given) never touches the user's own. Absent on failure.
std::optional<QString> private_cookie_copy(const QString& source, const QString& folder);

// Browser keys, in SUPPORTED order, whose folder exists.
QStringList installed_browsers();

// The browser cookie store to read for a setting value ("auto", a browser key, or off). Without an
// argument it reads the setting cookies_from_browser.
std::optional<BrowserCookieSpec> cookies_from_browser_spec(const std::optional<QString>& setting);
std::optional<BrowserCookieSpec> cookies_from_browser_spec();

// Deletes temporary cookie files ("ck_*.txt") in `folder` last written more than `max_age_s`
// seconds ago: files left behind by a run that was killed before it could clean up. Returns how
// many were deleted.
int sweep_stale_cookie_files(const QString& folder, qint64 max_age_s = 3600);

// A temporary cookie file that is deleted when this object goes away, whatever the outcome.
class TempCookieFile {
  public:
    TempCookieFile() = default;
    explicit TempCookieFile(std::optional<QString> path) : path_(std::move(path)) {}
    TempCookieFile(const TempCookieFile&) = delete;
    TempCookieFile& operator=(const TempCookieFile&) = delete;
    TempCookieFile(TempCookieFile&& o) noexcept : path_(std::exchange(o.path_, std::nullopt)) {}
    TempCookieFile& operator=(TempCookieFile&& o) noexcept;
    ~TempCookieFile() { remove(); }

    const std::optional<QString>& path() const { return path_; }
    void remove();

  private:
    std::optional<QString> path_;
};

}  // namespace tolv
