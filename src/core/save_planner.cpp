#include "core/save_planner.h"

#include <mutex>

#include "core/categories.h"
#include "core/helpers.h"

namespace tolv {

namespace {

// Serialises read-modify-write of the planner's settings within the process.
std::mutex& planner_lock() {
    static std::mutex m;
    return m;
}

// A folder name for a category without a fixed one: its label with the characters that file
// names cannot hold replaced, no blanks or dots at the ends (so "..", "a/b" and the like stay one
// folder inside the download folder); "" when nothing usable is left.
QString label_folder_name(const QString& label) {
    QString s = label;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s.at(i).unicode();
        if (c < 0x20 || QStringView(u"<>:\"/\\|?*").contains(QChar(c))) s[i] = QLatin1Char('_');
    }
    qsizetype b = 0, e = s.size();
    while (b < e && (s.at(b).isSpace() || s.at(b) == QLatin1Char('.'))) ++b;
    while (e > b && (s.at(e - 1).isSpace() || s.at(e - 1) == QLatin1Char('.'))) --e;
    return fit_file_name(s.mid(b, e - b));
}

}  // namespace

QStringList selectable_categories(const Settings& s) {
    QStringList keys = ORDER().mid(1);
    for (const QString& c : s.get<Key::custom_categories>())
        if (!is_standard_category(c) && !keys.contains(c)) keys << c;
    return keys;
}

QString category_label(const QString& category) {
    if (const auto it = LABELS().constFind(category); it != LABELS().constEnd()) return *it;
    QString key = category;
    key.replace(QLatin1Char('_'), QLatin1Char(' '));
    QString out;
    out.reserve(key.size());
    bool in_letters = false;
    for (const char32_t c : key.toUcs4()) {
        const bool letter = QChar::isLetter(c);
        const char32_t mapped = !letter ? c : (in_letters ? QChar::toLower(c) : QChar::toTitleCase(c));
        out += QString::fromUcs4(&mapped, 1);
        in_letters = letter;
    }
    return out;
}

QString remembered_dir(const Settings& s, const QString& category) {
    return s.get<Key::category_paths>().folder(category);
}

QString default_dir_for(const Settings& s, const QString& category) {
    QString remembered = remembered_dir(s, category);
    if (!remembered.isEmpty()) return remembered;
    QString base = s.get<Key::download_dir>();
    if (!s.get<Key::categorize_into_folders>()) return base;
    if (const auto it = FOLDERS().constFind(category); it != FOLDERS().constEnd()) return join_path(base, *it);
    if (category.isEmpty() || category == Category::OTHER || category == Category::ALL) return base;
    const QString folder = label_folder_name(category_label(category));
    return folder.isEmpty() ? base : join_path(base, folder);
}

void remember_dir(Settings& s, const QString& category, const QString& folder) {
    std::lock_guard g(planner_lock());
    FolderMap paths = s.get<Key::category_paths>();
    paths.set(category, folder);
    s.set<Key::category_paths>(std::move(paths));
}

QStringList recent_dirs(const Settings& s) {
    return s.get<Key::recent_save_dirs>();
}

void add_recent_dir(Settings& s, const QString& folder, int limit) {
    if (folder.isEmpty()) return;
    std::lock_guard g(planner_lock());
    QStringList list{folder};
    for (const QString& d : s.get<Key::recent_save_dirs>())
        if (d != folder) list << d;
    s.set<Key::recent_save_dirs>(list.mid(0, std::max(limit, 0)));
}

QString add_custom_category(Settings& s, const QString& name) {
    QString key = name.trimmed().toLower();
    if (key.isEmpty()) return QString();
    if (is_standard_category(key)) return key;
    std::lock_guard g(planner_lock());
    QStringList custom = s.get<Key::custom_categories>();
    if (custom.contains(key)) return key;
    custom << key;
    s.set<Key::custom_categories>(std::move(custom));
    return key;
}

}  // namespace tolv
