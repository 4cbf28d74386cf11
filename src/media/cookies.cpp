/*
 * Puts cookies into short-lived, owner-only files that yt-dlp can be given, and picks the browser
 * whose own cookie store may be read instead. write_cookiefile gets its text from cookiefile_text;
 * both it and private_cookie_copy hand their bytes to write_private, which creates the file under
 * a random ck_ name. A TempCookieFile holding the returned path deletes that file on destruction,
 * and sweep_stale_cookie_files finds leftovers by the same name pattern. The browser choice is
 * separate: it rests on one ordered table, built on first use.
 */
#include "media/cookies.h"

#include <cmath>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

#include "core/config.h"
#include "core/fsutil.h"
#include "core/logging.h"
#include "platform/fs.h"

namespace tolv {

namespace {

// Written when expiry_of answers 0 and for cookies taken from a header, so a cookie without a
// usable expiry is kept as long-lived rather than as a session cookie.
constexpr qint64 NO_EXPIRY = 2147483647;
// yt-dlp reads a cookie-file expiry of 0 as a session cookie (one that ends with the browser
// session); it skips a line whose expiry is not all digits, so a negative value is never written.
constexpr qint64 SESSION_EXPIRY = 0;
constexpr qint64 SESSION = -1;  // expiry_of's answer for a negative `expires`

// An unset variable and an empty one both come back as an empty string, which callers treat as
// "not there".
QString env_value(const char* name) {
    return QString::fromLocal8Bit(qgetenv(name));
}

// An empty base must stay empty: QDir("") means the current directory, so joining would yield a
// relative path that might happen to exist.
QString under(const QString& base, const QString& rel) {
    if (base.isEmpty()) return {};
    return QDir(base).filePath(rel);
}

// Whole Unix seconds of an `expires` value; 0 when it cannot be read as a number, SESSION when it
// is negative (the browser's way of saying the cookie ends with the session).
qint64 expiry_of(const QVariant& v) {
    bool ok = false;
    double d = 0;
    // Strings are parsed as doubles so that fractions survive: " 1700000000.5 " gives 1700000000.
    // A missing value is neither a string nor convertible, so ok stays false and the answer is 0.
    if (v.typeId() == QMetaType::QString) {
        d = v.toString().trimmed().toDouble(&ok);
    } else if (v.canConvert<double>()) {
        d = v.toDouble(&ok);
    }
    if (!ok || std::isnan(d)) return 0;
    // Tested before truncation: -0.5 would otherwise become 0 and be written as a long-lived
    // cookie.
    if (d < 0) return SESSION;
    // Just under the qint64 limit of about 9.22e18; casting a larger double, or infinity, is
    // undefined behaviour.
    if (d >= 9.2e18) return 0;
    return static_cast<qint64>(std::trunc(d));
}

// Strings are compared by hand because QVariant::toBool takes nearly any non-empty text as true;
// here "no" is false.
bool truthy(const QVariant& v) {
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        return s == QLatin1String("true") || s == QLatin1String("1");
    }
    return v.toBool();
}

// Tabs and line ends would break the one-line-per-cookie format: such a field is unusable.
bool clean_field(const QString& s) {
    return !s.contains(QLatin1Char('\t')) && !s.contains(QLatin1Char('\n')) && !s.contains(QLatin1Char('\r'));
}

// Builds one cookie line; callers must have passed the fields through clean_field first. The
// second column follows from the domain: a leading dot gives TRUE, so subdomains match too. For
// the expiry, 1700000000 is written as it is, SESSION becomes 0, and 0 becomes NO_EXPIRY.
QString line(const QString& domain, const QString& path, bool secure, qint64 expiry, const QString& name,
             const QString& value) {
    return QStringList{domain,
                       domain.startsWith(QLatin1Char('.')) ? QStringLiteral("TRUE") : QStringLiteral("FALSE"),
                       path.isEmpty() ? QStringLiteral("/") : path,
                       secure ? QStringLiteral("TRUE") : QStringLiteral("FALSE"),
                       QString::number(expiry > 0          ? expiry
                                       : expiry == SESSION ? SESSION_EXPIRY
                                                           : NO_EXPIRY),
                       name,
                       value}
        .join(QLatin1Char('\t'));
}

// The "ck_" prefix and ".txt" ending must keep matching the pattern in sweep_stale_cookie_files,
// or leftovers are never swept.
QString random_name() {
    static const char* hex = "0123456789abcdef";
    QString s = QStringLiteral("ck_");
    for (int i = 0; i < 12; ++i) s += QLatin1Char(hex[QRandomGenerator::system()->bounded(16)]);
    return s + QStringLiteral(".txt");
}

// Creates `folder` owner-only and a new owner-only file in it holding `data`.
std::optional<QString> write_private(const QString& folder, const QByteArray& data) {
    if (!make_dirs(folder)) return std::nullopt;
    platform::restrict_to_owner(folder);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString path = QDir(folder).filePath(random_name());
        QFile f(path);
        // NewOnly makes the open fail if the name is taken, so an existing file is never
        // overwritten. Only that case is worth another random name; any other failure, such as a
        // folder that cannot be written, ends the attempt at once.
        if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (QFileInfo::exists(path)) continue;
            return std::nullopt;
        }
        // Done while the file is still empty, before any cookie is in it.
        platform::restrict_to_owner(path);
        // The flush brings out errors that buffering would hide, such as a full disk. A partly
        // written file is deleted rather than returned.
        const bool ok = f.write(data) == data.size() && f.flush();
        f.close();
        if (!ok) {
            QFile::remove(path);
            return std::nullopt;
        }
        return path;
    }
    return std::nullopt;
}

}  // namespace

// The table is built once, on the first call, so later changes to the environment variables are
// not seen. Its order decides which browser "auto" picks.
const std::vector<std::pair<QString, QString>>& SUPPORTED() {
    static const std::vector<std::pair<QString, QString>> table = [] {
#ifdef _WIN32
        const QString local = env_value("LOCALAPPDATA");
        const QString roaming = env_value("APPDATA");
        return std::vector<std::pair<QString, QString>>{
            {QStringLiteral("edge"), under(local, QStringLiteral("Microsoft/Edge/User Data"))},
            {QStringLiteral("chrome"), under(local, QStringLiteral("Google/Chrome/User Data"))},
            {QStringLiteral("brave"), under(local, QStringLiteral("BraveSoftware/Brave-Browser/User Data"))},
            {QStringLiteral("chromium"), under(local, QStringLiteral("Chromium/User Data"))},
            {QStringLiteral("vivaldi"), under(local, QStringLiteral("Vivaldi/User Data"))},
            {QStringLiteral("opera"), under(roaming, QStringLiteral("Opera Software/Opera Stable"))},
            {QStringLiteral("firefox"), under(roaming, QStringLiteral("Mozilla/Firefox"))},
        };
#else
        // The same browsers where yt-dlp looks for them on Linux.
        const QString config = [] {
            const QString x = env_value("XDG_CONFIG_HOME");
            return x.isEmpty() ? QDir::home().filePath(QStringLiteral(".config")) : x;
        }();
        return std::vector<std::pair<QString, QString>>{
            {QStringLiteral("edge"), under(config, QStringLiteral("microsoft-edge"))},
            {QStringLiteral("chrome"), under(config, QStringLiteral("google-chrome"))},
            {QStringLiteral("brave"), under(config, QStringLiteral("BraveSoftware/Brave-Browser"))},
            {QStringLiteral("chromium"), under(config, QStringLiteral("chromium"))},
            {QStringLiteral("vivaldi"), under(config, QStringLiteral("vivaldi"))},
            {QStringLiteral("opera"), under(config, QStringLiteral("opera"))},
            {QStringLiteral("firefox"), QDir::home().filePath(QStringLiteral(".mozilla/firefox"))},
        };
#endif
    }();
    return table;
}

// The order of the parts and their separators is what yt-dlp parses. Browser "firefox" with
// profile "default" and container "Work" gives "firefox:default::Work"; without the profile it is
// "firefox::Work".
QString BrowserCookieSpec::to_arg() const {
    QString s = browser;
    if (keyring) s += QLatin1Char('+') + *keyring;
    if (profile) s += QLatin1Char(':') + *profile;
    if (container) s += QStringLiteral("::") + *container;
    return s;
}

QByteArray cookiefile_text(const std::optional<QVariantList>& cookies, const std::optional<QString>& cookie_header,
                           const QString& url) {
    QStringList lines;
    if (cookies) {
        // An item that is not a map converts to an empty one and is skipped for its missing
        // domain. One bad cookie costs only itself, not the list.
        for (const QVariant& item : *cookies) {
            const QVariantMap c = item.toMap();
            const QString domain = c.value(QStringLiteral("domain")).toString().trimmed();
            const QString name = c.value(QStringLiteral("name")).toString();
            if (domain.isEmpty() || name.isEmpty()) continue;
            const QString path = c.value(QStringLiteral("path")).toString();
            const QString value = c.value(QStringLiteral("value")).toString();
            if (!clean_field(domain) || !clean_field(name) || !clean_field(path) || !clean_field(value)) continue;
            lines << line(domain, path, truthy(c.value(QStringLiteral("secure"))),
                          expiry_of(c.value(QStringLiteral("expires"))), name, value);
        }
    }
    if (lines.isEmpty() && cookie_header && !cookie_header->isEmpty()) {
        // Leading dots are stripped because exactly one is put back when the line is built.
        // Without a host there is no domain to file the cookies under, so the header is dropped.
        QString host = QUrl(url.trimmed()).host().toLower();
        while (host.startsWith(QLatin1Char('.'))) host.remove(0, 1);
        if (!host.isEmpty()) {
            for (const QString& raw : cookie_header->split(QLatin1Char(';'))) {
                const QString piece = raw.trimmed();
                // Only the first "=" separates: "a=b=c" gives name "a" and value "b=c".
                const int eq = piece.indexOf(QLatin1Char('='));
                if (eq < 0) continue;
                const QString name = piece.left(eq).trimmed();
                const QString value = piece.mid(eq + 1);
                if (name.isEmpty() || !clean_field(name) || !clean_field(value)) continue;
                // A Cookie header carries only names and values, so the rest is filled in: host
                // and subdomains, path "/", not secure, no expiry.
                lines << line(QLatin1Char('.') + host, QStringLiteral("/"), false, NO_EXPIRY, name, value);
            }
        }
    }
    // Returning nothing, not a bare heading, lets write_cookiefile tell that there is no cookie to
    // write.
    if (lines.isEmpty()) return {};
#ifdef _WIN32
    const QString eol = QStringLiteral("\r\n");
#else
    const QString eol = QStringLiteral("\n");
#endif
    return (QStringLiteral("# Netscape HTTP Cookie File") + eol + lines.join(eol) + eol).toUtf8();
}

std::optional<QString> write_cookiefile(const std::optional<QVariantList>& cookies,
                                        const std::optional<QString>& cookie_header, const QString& url,
                                        const QString& folder) {
    const QByteArray text = cookiefile_text(cookies, cookie_header, url);
    // Having no cookies is a normal outcome and is not logged; only a failed write gets the
    // warning below.
    if (text.isEmpty()) return std::nullopt;
    auto path = write_private(folder, text);
    if (!path) get_logger("cookies")->warn("could not write a cookie file in {}", folder.toStdString());
    return path;
}

std::optional<QString> private_cookie_copy(const QString& source, const QString& folder) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray data = in.readAll();
    // readAll returns whatever it got before an error, so without this check a truncated copy
    // could pass for the whole file.
    if (in.error() != QFileDevice::NoError) return std::nullopt;
    return write_private(folder, data);
}

int sweep_stale_cookie_files(const QString& folder, qint64 max_age_s) {
    const QDir dir(folder);
    if (!dir.exists()) return 0;
    // With max_age_s 3600 at 12:00:00 the cutoff is 11:00:00; a file written exactly then stays,
    // as the comparison is strict. Files that could not be deleted are not counted.
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-max_age_s);
    int removed = 0;
    const QFileInfoList files = dir.entryInfoList({QStringLiteral("ck_*.txt")}, QDir::Files | QDir::Hidden);
    for (const QFileInfo& f : files) {
        if (f.lastModified().toUTC() < cutoff && QFile::remove(f.absoluteFilePath())) ++removed;
    }
    return removed;
}

QStringList installed_browsers() {
    QStringList out;
    for (const auto& [key, folder] : SUPPORTED()) {
        if (!folder.isEmpty() && QFileInfo(folder).isDir()) out << key;
    }
    return out;
}

std::optional<BrowserCookieSpec> cookies_from_browser_spec(const std::optional<QString>& setting) {
    const QString s = setting.value_or(QString()).trimmed().toLower();
    if (s.isEmpty() || s == QLatin1String("off") || s == QLatin1String("none") || s == QLatin1String("disabled"))
        return std::nullopt;
    // "auto" takes the first installed browser in table order. A browser named outright, below, is
    // accepted without checking that its folder exists, and an unknown name counts as off.
    if (s == QLatin1String("auto")) {
        const QStringList found = installed_browsers();
        if (found.isEmpty()) return std::nullopt;
        return BrowserCookieSpec{found.first(), std::nullopt, std::nullopt, std::nullopt};
    }
    for (const auto& entry : SUPPORTED()) {
        if (entry.first == s) return BrowserCookieSpec{s, std::nullopt, std::nullopt, std::nullopt};
    }
    return std::nullopt;
}

std::optional<BrowserCookieSpec> cookies_from_browser_spec() {
    return cookies_from_browser_spec(settings().get<Key::cookies_from_browser>());
}

// The file held so far is deleted before the other's path is taken over, and the source is left
// empty so that only one object deletes the file. Without the self check, assigning an object to
// itself would delete its own file.
TempCookieFile& TempCookieFile::operator=(TempCookieFile&& o) noexcept {
    if (this != &o) {
        remove();
        path_ = std::exchange(o.path_, std::nullopt);
    }
    return *this;
}

// Can be called repeatedly. The path is forgotten even if the deletion fails, so path() is empty
// afterwards and the destructor does not try again.
void TempCookieFile::remove() {
    if (path_) {
        QFile::remove(*path_);
        path_.reset();
    }
}

}  // namespace tolv
