#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// The fixed file-type categories: keys, sidebar order, labels, icons, sub-folders and the
// extension table, and the function that files a name or link into a category.
namespace tolv {

namespace Category {
inline const QString ALL = QStringLiteral("all");
inline const QString VIDEO = QStringLiteral("video");
inline const QString AUDIO = QStringLiteral("audio");
inline const QString DOCUMENTS = QStringLiteral("documents");
inline const QString PROGRAMS = QStringLiteral("programs");
inline const QString COMPRESSED = QStringLiteral("compressed");
inline const QString OTHER = QStringLiteral("other");
}  // namespace Category

// Keys in sidebar order: all, video, audio, documents, programs, compressed, other.
const QStringList& ORDER();
// Key -> label ("audio" is "Music").
const QMap<QString, QString>& LABELS();
// Key -> icon text (emoji, with the variation selector where the icon has one).
const QMap<QString, QString>& ICONS();
// Key -> sub-folder name, only for the keys that have one (not "all", not "other").
const QMap<QString, QString>& FOLDERS();
// Extension (lower case, dot included) -> category key.
const QMap<QString, QString>& EXTENSIONS();

// True for the seven keys of ORDER.
bool is_standard_category(const QString& key);

// The category of a file name or link, from its extension; "other" when unknown or absent.
QString categorize(const QString& filename);

// Where finished files of `category` are sorted to: `base_dir` plus the category's sub-folder,
// or `base_dir` itself for "other", "all" and custom categories.
QString category_folder(const QString& base_dir, const QString& category);

// `base` joined with one more path component, with the platform's separator.
QString join_path(const QString& base, const QString& name);

}  // namespace tolv
