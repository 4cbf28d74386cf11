#pragma once

#include <QString>
#include <QStringList>

#include "core/config.h"

// Where a download is saved: remembered folders per category, the recent-folder list and
// user-defined categories, all kept in the settings store. Every write replaces the stored
// value with a new one and saves the settings file at once.
namespace tolv {

// The categories the Download box offers: the six standard keys, then the custom ones.
QStringList selectable_categories(const Settings& s);

// The table's label, or for other keys the key with "_" as blanks, title-cased ("My Stuff").
QString category_label(const QString& category);

// The folder remembered for `category`, or "".
QString remembered_dir(const Settings& s, const QString& category);

// Where `category` saves by default: remembered folder; else with sorting on, its folder under
// download_dir (custom categories a sub-folder named by their label); else download_dir.
QString default_dir_for(const Settings& s, const QString& category);

void remember_dir(Settings& s, const QString& category, const QString& folder);

// Recently used save folders, most recent first.
QStringList recent_dirs(const Settings& s);

// Puts `folder` first (without duplicates) and keeps the first `limit` entries; "" does nothing.
void add_recent_dir(Settings& s, const QString& folder, int limit = 8);

// Registers a user-typed category and returns its key (trimmed, lower case); "" for an empty name.
QString add_custom_category(Settings& s, const QString& name);

}  // namespace tolv
