#pragma once

#include <memory>

#include <QString>

#include "core/database.h"

// Opening the job database at start-up, and what happens to a damaged one.
namespace tolv {

struct DatabaseRepair {
    bool ok = false;
    QString aside;    // where the damaged file (and its side files) now lies
    int carried = 0;  // jobs that could still be read and are in the fresh database
    QString error;    // why nothing was done, when not ok
};

// Keeps the damaged database at `path` aside under a dated name (its -wal and -shm files go
// with it) and carries every job that can still be read, under its own id, into a fresh
// database at `path`. When the file cannot be moved aside, nothing changes.
DatabaseRepair repair_job_database(const QString& path);

struct OpenedJobDatabase {
    std::unique_ptr<Database> db;  // null when the program cannot go on
    QString failure;               // for the user, when db is null
    QString notice;                // for the user, when a damaged file was replaced by a fresh one
};

// The job database for this run: opened as it is, or, when damaged, repaired first. A file
// that cannot be used otherwise (locked by another program, or no database at all) is left as
// it is and reported in `failure`.
OpenedJobDatabase open_job_database(const QString& path);

}  // namespace tolv
