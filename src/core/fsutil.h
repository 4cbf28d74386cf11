#pragma once

#include <QByteArray>
#include <QString>

namespace tolv {

// Writes `data` to a temporary file ("<path>.tmp" unless `tmp_path` names another), flushes
// it to the disk and moves it over `path` in one replace step, so `path` always holds either
// the old or the new whole file. `owner_only` makes the file readable by its owner only.
// Returns false on failure (the temporary file is removed then). `durable` false spares the
// flushes of the file and its folder: the replace is still whole-or-nothing for the programs on
// this machine, but after a power cut either file may be what the disk holds.
bool atomic_write_file(const QString& path, const QByteArray& data, bool owner_only = false,
                       const QString& tmp_path = QString(), bool durable = true);

// A folder path as compared for sameness: redundant separators and "."/".." parts removed;
// letter case and separator kind folded on Windows.
QString normalise_dir(const QString& dir);

// Creates `dir` with its missing parents; true when it exists afterwards.
bool make_dirs(const QString& dir);

}  // namespace tolv
