#include "core/helpers.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include "core/errors.h"
#include "platform/desktop.h"

namespace tolv {

namespace {

#ifdef _WIN32
constexpr bool WINDOWS_RULES = true;
#else
constexpr bool WINDOWS_RULES = false;
#endif

// int(value) with Python's rules: integers, floating values cut toward zero, texts holding a
// whole number (blanks around it allowed). Everything else is no number.
std::optional<qint64> to_integer(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return std::nullopt;
    switch (v.metaType().id()) {
        case QMetaType::Bool:
            return v.toBool() ? 1 : 0;
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar:
            return v.toLongLong();
        case QMetaType::ULong:
        case QMetaType::ULongLong: {
            const qulonglong u = v.toULongLong();
            if (u > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) return std::nullopt;
            return static_cast<qint64>(u);
        }
        case QMetaType::Float:
        case QMetaType::Double: {
            const double d = v.toDouble();
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
            return static_cast<qint64>(std::trunc(d));
        }
        case QMetaType::QString:
        case QMetaType::QByteArray: {
            bool ok = false;
            const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
            if (ok) return n;
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

QString scaled(qint64 n, const char* const (&units)[5]) {
    if (n <= 0) return DASH;
    double value = static_cast<double>(n);
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    // One decimal, correctly rounded from the exact value (a tie such as 1.25 goes to the even
    // digit: "1.2"), independent of the user's locale.
    return QString::fromStdString(fmt::format("{:.1f}", value)) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

constexpr const char* SIZE_UNITS[5] = {"B", "KB", "MB", "GB", "TB"};
constexpr const char* SPEED_UNITS[5] = {"B/s", "KB/s", "MB/s", "GB/s", "TB/s"};

bool forbidden_in_name(char16_t c) {
    if (c < 0x20) return true;
    switch (c) {
        case u'<':
        case u'>':
        case u':':
        case u'"':
        case u'/':
        case u'\\':
        case u'|':
        case u'?':
        case u'*':
            return true;
        default:
            return false;
    }
}

// Python's str.strip(): removes whitespace (Unicode) at both ends.
QString strip_space(const QString& s) {
    return s.trimmed();
}

QString strip_char(const QString& s, QChar c) {
    qsizetype b = 0, e = s.size();
    while (b < e && s.at(b) == c) ++b;
    while (e > b && s.at(e - 1) == c) --e;
    return s.mid(b, e - b);
}

// Invisible characters that reorder the text around them: "a\u202Etxt.exe" shows as "aexe.txt".
bool bidi_control(char16_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Windows drops dots and blanks at the end of a name, so "a.txt." and "a.txt " would open "a.txt".
QString strip_trailing_dots_and_blanks(const QString& s) {
    qsizetype e = s.size();
    while (e > 0 && (s.at(e - 1) == QLatin1Char('.') || s.at(e - 1).isSpace())) --e;
    return s.left(e);
}

// A name Windows takes for a device whatever follows it ("NUL.txt", "com1.tar.gz", "Aux .log").
bool windows_device_name(const QString& s) {
    const QString base = s.left(s.indexOf(QLatin1Char('.'))).trimmed().toUpper();
    static const QStringList fixed = {QStringLiteral("CON"), QStringLiteral("PRN"),    QStringLiteral("AUX"),
                                      QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (fixed.contains(base)) return true;
    if (base.size() != 4 || !(base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT"))))
        return false;
    const char16_t d = base.at(3).unicode();
    // Windows counts the superscript digits one to three as digits here too.
    return (d >= u'1' && d <= u'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3;
}

bool only_dots(const QString& s) {
    for (QChar c : s)
        if (c != QLatin1Char('.')) return false;
    return true;
}

// The first `max_chars` characters (code points) of `s`.
QString left_chars(const QString& s, qsizetype max_chars) {
    qsizetype i = 0, count = 0;
    while (i < s.size() && count < max_chars) {
        i += (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) ? 2 : 1;
        ++count;
    }
    return s.left(i);
}

qsizetype name_units(const QString& s, bool utf16_units) {
    return utf16_units ? s.size() : s.toUtf8().size();
}

// Drops whole characters from the end of `s` until measure(s) <= budget.
QString cut_to_units(QString s, qsizetype budget, bool utf16_units) {
    while (!s.isEmpty() && name_units(s, utf16_units) > budget) {
        const qsizetype n = s.size();
        const bool pair = n >= 2 && s.at(n - 1).isLowSurrogate() && s.at(n - 2).isHighSurrogate();
        s.chop(pair ? 2 : 1);
    }
    return s;
}

// os.path.splitext on a single name: the extension runs from the last dot, unless everything
// before that dot is dots (".bashrc", "..x" have none).
std::pair<QString, QString> split_ext(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0) return {name, QString()};
    for (qsizetype i = 0; i < dot; ++i)
        if (name.at(i) != QLatin1Char('.')) return {name.left(dot), name.mid(dot)};
    return {name, QString()};
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with_ci(const QString& s, const char* prefix) {
    return s.startsWith(QLatin1String(prefix), Qt::CaseInsensitive);
}

// A path as seen by lstat: a dangling symbolic link counts as taken, so nothing is written
// through it.
bool taken(const QString& path) {
    const QFileInfo fi(path);
    return fi.exists() || fi.isSymLink();
}

// The folder part of a path as written ("" when it has none); the root stays the root.
QString parent_of(const QString& path) {
    qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (WINDOWS_RULES) slash = std::max(slash, path.lastIndexOf(QLatin1Char('\\')));
    if (slash < 0) return QString();
    if (slash == 0) return path.left(1);
    return path.left(slash);
}

}  // namespace

QByteArray percent_decode(const QByteArray& in) {
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in.at(i) == '%' && i + 2 < in.size() && hex_value(in.at(i + 1)) >= 0 && hex_value(in.at(i + 2)) >= 0) {
            out += static_cast<char>(hex_value(in.at(i + 1)) * 16 + hex_value(in.at(i + 2)));
            i += 2;
        } else {
            out += in.at(i);
        }
    }
    return out;
}

const QStringList& PAGE_EXT() {
    static const QStringList ext{
        QStringLiteral(".asp"), QStringLiteral(".aspx"), QStringLiteral(".cfm"),
        QStringLiteral(".do"),  QStringLiteral(".htm"),  QStringLiteral(".html"),
        QStringLiteral(".jsp"), QStringLiteral(".php"),  QStringLiteral(".xhtml"),
    };
    return ext;
}

bool is_youtube(const QString& url) {
    const QString u = url.toLower();
    return u.contains(QLatin1String("youtube.com")) || u.contains(QLatin1String("youtu.be"));
}

void ensure_dir_safe(const QString& path) {
    if (path.isEmpty()) return;
    const std::filesystem::path p(path.toStdU16String());
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) return;  // the usual case: one look
    std::filesystem::create_directories(p, ec);
    if (ec) {
        // create_directories reports an existing folder as success; anything else is a failure.
        if (std::filesystem::is_directory(p)) return;
        throw std::filesystem::filesystem_error("Cannot create folder", p, ec);
    }
    if (!std::filesystem::is_directory(p))
        throw std::filesystem::filesystem_error("Cannot create folder", p,
                                                std::make_error_code(std::errc::not_a_directory));
}

QString human_size(qint64 n) {
    return scaled(n, SIZE_UNITS);
}
QString human_size(const QVariant& n) {
    const auto v = to_integer(n);
    return v ? human_size(*v) : DASH;
}
QString human_speed(qint64 n) {
    return scaled(n, SPEED_UNITS);
}
QString human_speed(const QVariant& n) {
    const auto v = to_integer(n);
    return v ? human_speed(*v) : DASH;
}

QString progress_label(std::optional<double> progress, bool is_complete) {
    if (is_complete) return QStringLiteral("100%");
    double p = progress.value_or(0.0);
    if (std::isnan(p)) p = 0.0;
    p = std::clamp(p, 0.0, 100.0);
    p = std::min(p, 99.0);
    // Round half to even.
    const double fl = std::floor(p);
    const double diff = p - fl;
    double r = fl;
    if (diff > 0.5 || (diff == 0.5 && std::fmod(fl, 2.0) != 0.0)) r = fl + 1.0;
    return QString::number(static_cast<int>(r)) + QLatin1Char('%');
}

QString human_eta(qint64 s) {
    if (s <= 0) return DASH;
    const qint64 h = s / 3600;
    const qint64 m = (s % 3600) / 60;
    const qint64 sec = s % 60;
    if (h > 0) return QStringLiteral("%1h %2m %3s").arg(h).arg(m).arg(sec);
    if (m > 0) return QStringLiteral("%1m %2s").arg(m).arg(sec);
    return QStringLiteral("%1s").arg(sec);
}
QString human_eta(const QVariant& s) {
    const auto v = to_integer(s);
    return v ? human_eta(*v) : DASH;
}

std::optional<qint64> parse_speed(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    qsizetype i = 0;
    const qsizetype n = t.size();
    const auto skip_blanks = [&] {
        while (i < n && t.at(i).isSpace()) ++i;
    };
    const auto digits = [&](QString& out) {
        const qsizetype start = i;
        while (i < n && t.at(i).isDigit()) {
            out += QLatin1Char(static_cast<char>('0' + t.at(i).digitValue()));
            ++i;
        }
        return i > start;
    };
    skip_blanks();
    QString number;
    if (!digits(number)) return std::nullopt;
    if (i < n && t.at(i) == QLatin1Char('.')) {
        number += QLatin1Char('.');
        ++i;
        if (!digits(number)) return std::nullopt;
    }
    skip_blanks();
    double mult = 1.0;
    if (i < n) {
        switch (t.at(i).toLower().unicode()) {
            case u'k':
                mult = 1024.0;
                ++i;
                break;
            case u'm':
                mult = 1048576.0;
                ++i;
                break;
            case u'g':
                mult = 1073741824.0;
                ++i;
                break;
            case u't':
                mult = 1099511627776.0;
                ++i;
                break;
            default:
                break;
        }
    }
    skip_blanks();
    if (i < n && t.at(i).toLower() == QLatin1Char('b')) ++i;
    if (i + 1 < n && t.at(i) == QLatin1Char('/') && t.at(i + 1).toLower() == QLatin1Char('s')) {
        i += 2;
    } else if (i + 1 < n && t.at(i).toLower() == QLatin1Char('p') && t.at(i + 1).toLower() == QLatin1Char('s')) {
        i += 2;
    }
    skip_blanks();
    if (i != n) return std::nullopt;
    bool ok = false;
    const double value = number.toDouble(&ok) * mult;
    if (!ok || !std::isfinite(value) || value >= 9223372036854775808.0) return std::nullopt;
    return static_cast<qint64>(value);
}

namespace detail {

QString random_file_name() {
    const quint32 r = QRandomGenerator::global()->generate();
    return QStringLiteral("file-") + QStringLiteral("%1").arg(r, 8, 16, QLatin1Char('0'));
}

QString fit_file_name(const QString& name, int max_units, bool utf16_units) {
    const qsizetype budget = max_units - name_units(LONGEST_WORK_SUFFIX, utf16_units);
    if (name_units(name, utf16_units) <= budget) return name;
    const auto [stem, ext] = split_ext(name);
    const qsizetype ext_units = name_units(ext, utf16_units);
    // Keep the extension when a sensible part of the stem still fits beside it.
    if (!ext.isEmpty() && ext_units <= budget / 2) {
        const QString cut = cut_to_units(stem, budget - ext_units, utf16_units);
        if (!cut.isEmpty()) return cut + ext;
    }
    return cut_to_units(name, budget, utf16_units);
}

QString sanitize_filename(const QString& name, const QString& fallback, bool windows_rules) {
    // 1. blanks, then dots, at both ends
    QString s = strip_char(strip_space(name), QLatin1Char('.'));
    // 2. only the last path component; a Windows drive prefix goes too
    s.replace(QLatin1Char('\\'), QLatin1Char('/'));
    s = s.mid(s.lastIndexOf(QLatin1Char('/')) + 1);
    if (windows_rules && s.size() >= 2 && s.at(1) == QLatin1Char(':') && s.at(0).unicode() < 128 && s.at(0).isLetter())
        s = s.mid(2);
    // 3. forbidden characters; text-reordering controls go (files move between systems, so
    // these rules hold on every platform)
    for (qsizetype i = 0; i < s.size(); ++i)
        if (forbidden_in_name(s.at(i).unicode())) s[i] = QLatin1Char('_');
    s.removeIf([](QChar c) { return bidi_control(c.unicode()); });
    // 4. blanks again, and no dot or blank at the end
    s = strip_trailing_dots_and_blanks(strip_space(s));
    // 5. never empty; "." and ".." would name a folder, not a file
    if (s.isEmpty() || only_dots(s)) s = fallback.isEmpty() ? random_file_name() : fallback;
    // 6. at most 200 characters, then short enough for the file system with our work suffixes;
    // a cut must not leave a dot or blank at the end either
    s = fit_file_name(left_chars(s, 200), NAME_MAX_UNITS, windows_rules);
    if (const QString kept = strip_trailing_dots_and_blanks(s); !kept.isEmpty()) s = kept;
    // 7. a device name would open the device, not a file
    if (windows_device_name(s)) s = fit_file_name(QLatin1Char('_') + s, NAME_MAX_UNITS, windows_rules);
    return s;
}

}  // namespace detail

QString sanitize_filename(const QString& name, const QString& fallback) {
    return detail::sanitize_filename(name, fallback, WINDOWS_RULES);
}

QString fit_file_name(const QString& name) {
    return detail::fit_file_name(name, NAME_MAX_UNITS, WINDOWS_RULES);
}

bool looks_like_url(const QString& text) {
    if (text.isEmpty()) return false;
    const QString t = text.trimmed();
    for (QChar c : t)
        if (c.isSpace()) return false;
    return starts_with_ci(t, "http://") || starts_with_ci(t, "https://") || starts_with_ci(t, "magnet:?");
}

bool is_downloadable_url(const QString& text) {
    if (text.isEmpty()) return false;
    const QString t = text.trimmed();
    qsizetype start;
    if (starts_with_ci(t, "http://"))
        start = 7;
    else if (starts_with_ci(t, "https://"))
        start = 8;
    else
        return false;
    qsizetype end = start;
    while (end < t.size()) {
        const QChar c = t.at(end);
        if (c == QLatin1Char('/') || c == QLatin1Char(':') || c.isSpace()) break;
        ++end;
    }
    return t.mid(start, end - start).contains(QLatin1Char('.'));
}

bool is_direct_file_url(const QString& text) {
    if (!is_downloadable_url(text)) return false;
    const QString t = text.trimmed();
    const qsizetype scheme_end = t.indexOf(QLatin1String("://")) + 3;
    // the host part ends at the first "/", "?" or "#"; the path at the first "?" or "#"
    qsizetype path_start = t.size();
    for (qsizetype i = scheme_end; i < t.size(); ++i) {
        const QChar c = t.at(i);
        if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#')) {
            path_start = i;
            break;
        }
    }
    qsizetype path_end = path_start;
    while (path_end < t.size() && t.at(path_end) != QLatin1Char('?') && t.at(path_end) != QLatin1Char('#')) ++path_end;
    const QString path = t.mid(path_start, path_end - path_start);
    const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const QString ext = split_ext(segment).second.toLower();
    if (ext.isEmpty() || PAGE_EXT().contains(ext)) return false;
    if (ext.size() < 2 || ext.size() > 6) return false;
    for (qsizetype i = 1; i < ext.size(); ++i)
        if (!ext.at(i).isLetterOrNumber()) return false;
    return true;
}

QString unique_path(const QString& path, const std::function<bool(const QString&)>& busy) {
    if (!taken(path) && !(busy && busy(path))) return path;
    qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (WINDOWS_RULES) slash = std::max(slash, path.lastIndexOf(QLatin1Char('\\')));
    const QString dir = path.left(slash + 1);
    const QString name = path.mid(slash + 1);
    const auto [stem, ext] = split_ext(name);
    for (int i = 1; i <= UNIQUE_PATH_TRIES; ++i) {
        const QString mark = QStringLiteral(" (%1)").arg(i);
        QString candidate = stem + mark + ext;
        // The numbered name must stay within the file-system limit like the name it came from.
        if (fit_file_name(candidate) != candidate && fit_file_name(name) == name) {
            const bool utf16 = WINDOWS_RULES;
            const qsizetype budget =
                NAME_MAX_UNITS - name_units(LONGEST_WORK_SUFFIX, utf16) - name_units(mark + ext, utf16);
            candidate = cut_to_units(stem, budget, utf16) + mark + ext;
        }
        QString full = dir + candidate;
        if (!taken(full) && !(busy && busy(full))) return full;
    }
    throw RuntimeError(QStringLiteral("no free name for %1: \"%2 (1)%3\" to \"%2 (%4)%3\" are all taken")
                           .arg(QDir::toNativeSeparators(path), stem, ext)
                           .arg(UNIQUE_PATH_TRIES));
}

QString guess_filename_from_url(const QString& url) {
    QString u = url;
    if (const qsizetype q = u.indexOf(QLatin1Char('?')); q >= 0) u.truncate(q);
    if (const qsizetype h = u.indexOf(QLatin1Char('#')); h >= 0) u.truncate(h);
    const QString decoded = QString::fromUtf8(percent_decode(u.toUtf8()));
    const QString last = decoded.mid(decoded.lastIndexOf(QLatin1Char('/')) + 1);
    return sanitize_filename(last);  // a fresh random name only when the link gives none
}

JobType detect_type(const QString& url) {
    const QString u = url.toLower();
    static const char* const video_sites[] = {"youtube.com/", "youtu.be/", "vimeo.com/", "dailymotion.com/"};
    for (const char* site : video_sites)
        if (u.contains(QLatin1String(site))) return JobType::YOUTUBE;
    static const char* const drive_links[] = {"drive.google.com/file/d/", "drive.google.com/uc?",
                                              "drive.google.com/open?id="};
    for (const char* link : drive_links)
        if (u.contains(QLatin1String(link))) return JobType::YOUTUBE;
    if (u.contains(QLatin1String(".m3u8"))) return JobType::HLS;
    return JobType::HTTP;
}

QVariantMap default_headers() {
    return QVariantMap{
        {QStringLiteral("User-Agent"),
         QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                        "Chrome/124.0 Safari/537.36")},
    };
}

void open_file(const QString& path) {
    if (path.isEmpty()) return;
    const QFileInfo fi(path);
    if (!fi.isFile()) return;
    platform::desktop_open_file(fi.absoluteFilePath());
}

void open_in_explorer(const QString& path) {
    QString p = path;
    if (p.isEmpty() || !QFileInfo::exists(p)) {
        p = parent_of(p);
        if (p.isEmpty() || !QFileInfo::exists(p)) return;
    }
    const QFileInfo fi(p);
    const QString abs = fi.absoluteFilePath();
    const bool is_dir = fi.isDir();
    platform::desktop_reveal(abs, !is_dir, is_dir ? abs : fi.absolutePath());
}

}  // namespace tolv
