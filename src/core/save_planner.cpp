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

QString text_of(const ojson& v) {
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

QStringList text_list(const ojson& v) {
    QStringList out;
    if (!v.is_array()) return out;
    for (const auto& e : v)
        if (e.is_string()) out << QString::fromStdString(e.get<std::string>());
    return out;
}

ojson to_json_list(const QStringList& list) {
    ojson a = ojson::array();
    for (const QString& s : list) a.push_back(s.toStdString());
    return a;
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
    for (const QString& c : text_list(s.get("custom_categories")))
        if (!is_standard_category(c) && !keys.contains(c)) keys << c;
    return keys;
}
QStringList selectable_categories() {
    return selectable_categories(settings());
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
    const ojson paths = s.get("category_paths");
    if (!paths.is_object()) return QString();
    const auto it = paths.find(category.toStdString());
    return it == paths.end() ? QString() : text_of(*it);
}
QString remembered_dir(const QString& category) {
    return remembered_dir(settings(), category);
}

QString default_dir_for(const Settings& s, const QString& category) {
    const QString remembered = remembered_dir(s, category);
    if (!remembered.isEmpty()) return remembered;
    const QString base = s.get_str("download_dir");
    if (!s.get_bool("categorize_into_folders")) return base;
    if (const auto it = FOLDERS().constFind(category); it != FOLDERS().constEnd()) return join_path(base, *it);
    if (category.isEmpty() || category == Category::OTHER || category == Category::ALL) return base;
    const QString folder = label_folder_name(category_label(category));
    return folder.isEmpty() ? base : join_path(base, folder);
}
QString default_dir_for(const QString& category) {
    return default_dir_for(settings(), category);
}

void remember_dir(Settings& s, const QString& category, const QString& folder) {
    std::lock_guard g(planner_lock());
    ojson paths = s.get("category_paths");
    if (!paths.is_object()) paths = ojson::object();
    paths[category.toStdString()] = folder.toStdString();
    s.set("category_paths", std::move(paths));
}
void remember_dir(const QString& category, const QString& folder) {
    remember_dir(settings(), category, folder);
}

QStringList recent_dirs(const Settings& s) {
    return text_list(s.get("recent_save_dirs"));
}
QStringList recent_dirs() {
    return recent_dirs(settings());
}

void add_recent_dir(Settings& s, const QString& folder, int limit) {
    if (folder.isEmpty()) return;
    std::lock_guard g(planner_lock());
    QStringList list{folder};
    for (const QString& d : text_list(s.get("recent_save_dirs")))
        if (d != folder) list << d;
    s.set("recent_save_dirs", to_json_list(list.mid(0, std::max(limit, 0))));
}
void add_recent_dir(const QString& folder, int limit) {
    add_recent_dir(settings(), folder, limit);
}

QString add_custom_category(Settings& s, const QString& name) {
    const QString key = name.trimmed().toLower();
    if (key.isEmpty()) return QString();
    if (is_standard_category(key)) return key;
    std::lock_guard g(planner_lock());
    QStringList custom = text_list(s.get("custom_categories"));
    if (custom.contains(key)) return key;
    custom << key;
    s.set("custom_categories", to_json_list(custom));
    return key;
}
QString add_custom_category(const QString& name) {
    return add_custom_category(settings(), name);
}

}  // namespace tolv
