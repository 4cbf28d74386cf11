/*
 * Sorts file names into a fixed set of categories and picks the folder for each. A name goes
 * through categorize(), which looks its extension up in EXTENSIONS(); category_folder() then turns
 * a category key into a path with FOLDERS() and join_path(). Each table is a function-local
 * static, built once on the first call and only read afterwards, so callers may keep the returned
 * reference.
 */
#include "core/categories.h"

#include <QDir>

namespace tolv {

const QStringList& ORDER() {
    static const QStringList order{Category::ALL,      Category::VIDEO,      Category::AUDIO, Category::DOCUMENTS,
                                   Category::PROGRAMS, Category::COMPRESSED, Category::OTHER};
    return order;
}

const QMap<QString, QString>& LABELS() {
    static const QMap<QString, QString> labels{
        {Category::ALL, QStringLiteral("All Downloads")}, {Category::VIDEO, QStringLiteral("Video")},
        {Category::AUDIO, QStringLiteral("Music")},       {Category::DOCUMENTS, QStringLiteral("Documents")},
        {Category::PROGRAMS, QStringLiteral("Programs")}, {Category::COMPRESSED, QStringLiteral("Compressed")},
        {Category::OTHER, QStringLiteral("Other")},
    };
    return labels;
}

const QMap<QString, QString>& ICONS() {
    static const QMap<QString, QString> icons{
        {Category::ALL, QStringLiteral("\U0001F5C2\uFE0F")},
        {Category::VIDEO, QStringLiteral("\U0001F3AC")},
        {Category::AUDIO, QStringLiteral("\U0001F3B5")},
        {Category::DOCUMENTS, QStringLiteral("\U0001F4C4")},
        {Category::PROGRAMS, QStringLiteral("\u2699\uFE0F")},
        {Category::COMPRESSED, QStringLiteral("\U0001F5DC\uFE0F")},
        {Category::OTHER, QStringLiteral("\U0001F4E6")},
    };
    return icons;
}

// ALL and OTHER have no row here; category_folder() then leaves the base folder as it is.
const QMap<QString, QString>& FOLDERS() {
    static const QMap<QString, QString> folders{
        {Category::VIDEO, QStringLiteral("Video")},           {Category::AUDIO, QStringLiteral("Music")},
        {Category::DOCUMENTS, QStringLiteral("Documents")},   {Category::PROGRAMS, QStringLiteral("Programs")},
        {Category::COMPRESSED, QStringLiteral("Compressed")},
    };
    return folders;
}

// Keys are lower case and keep their dot, because categorize() looks them up in that form. An
// extension listed in two rows would end up in the later one.
const QMap<QString, QString>& EXTENSIONS() {
    static const QMap<QString, QString> table = [] {
        const std::pair<const QString*, const char*> rows[] = {
            {&Category::VIDEO, ".3gp .avi .flv .m3u8 .m4v .mkv .mov .mp4 .mpeg .mpg .ogv .ts .webm .wmv"},
            {&Category::AUDIO, ".aac .aiff .flac .m4a .mp3 .ogg .opus .wav .wma"},
            {&Category::DOCUMENTS, ".csv .doc .docx .epub .mobi .ods .odt .pdf .ppt .pptx .rtf .txt .xls .xlsx"},
            {&Category::PROGRAMS, ".apk .appimage .bat .deb .dmg .exe .msi .pkg .rpm .sh"},
            {&Category::COMPRESSED, ".7z .bz2 .cab .gz .iso .rar .tar .tgz .xz .zip"},
        };
        QMap<QString, QString> t;
        for (const auto& [category, list] : rows)
            for (const QString& ext : QString::fromLatin1(list).split(QLatin1Char(' '))) t.insert(ext, *category);
        return t;
    }();
    return table;
}

// ALL passes too, although categorize() never returns it.
bool is_standard_category(const QString& key) {
    return ORDER().contains(key);
}

// Only the last extension counts: "a/Show.MKV?x=1" becomes "Show.MKV", then ".mkv", which is
// VIDEO, and "src.tar.gz" is looked up as ".gz".
QString categorize(const QString& filename) {
    if (filename.isEmpty()) return Category::OTHER;
    QString s = filename;
    // The query is cut before the path is split, since it may hold slashes and dots of its own:
    // "get.zip?to=/a.mp4" must stay COMPRESSED.
    if (const qsizetype q = s.indexOf(QLatin1Char('?')); q >= 0) s.truncate(q);
    // Without a separator this is -1, so mid(0) below keeps the whole name.
    const qsizetype sep = std::max(s.lastIndexOf(QLatin1Char('/')), s.lastIndexOf(QLatin1Char('\\')));
    const QString last = s.mid(sep + 1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    // Covers a name with no dot (-1) and one like ".mp4" (0), which is all name and no extension.
    if (dot <= 0) return Category::OTHER;
    // "..mp4" has its last dot at 1 with only a dot before it, so it counts as having no extension
    // either.
    bool leading_dots_only = true;
    for (qsizetype i = 0; i < dot && leading_dots_only; ++i) leading_dots_only = last.at(i) == QLatin1Char('.');
    if (leading_dots_only) return Category::OTHER;
    return EXTENSIONS().value(last.mid(dot).toLower(), Category::OTHER);
}

QString join_path(const QString& base, const QString& name) {
    if (base.isEmpty()) return name;
    const QChar last = base.back();
#ifdef _WIN32
    // Native separators throughout: the joined path is what people see (the save path, the
    // details), and Qt's own folders come with forward slashes.
    if (last == QLatin1Char('/') || last == QLatin1Char('\\') || (base.size() == 2 && last == QLatin1Char(':')))
        return QDir::toNativeSeparators(base + name);
    return QDir::toNativeSeparators(base + QLatin1Char('\\') + name);
#else
    // Keeps the root folder "/" from giving "//name".
    if (last == QLatin1Char('/')) return base + name;
    return base + QLatin1Char('/') + name;
#endif
}

QString category_folder(const QString& base_dir, const QString& category) {
    const auto it = FOLDERS().constFind(category);
    if (it == FOLDERS().constEnd()) return base_dir;
    return join_path(base_dir, *it);
}

}  // namespace tolv
