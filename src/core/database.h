#pragma once

#include <mutex>

#include <QList>
#include <QPair>
#include <QString>
#include <QVariantMap>

#include "core/errors.h"
#include "core/job.h"

struct sqlite3;

// The job store: one table "jobs" in an SQLite file.
namespace tolv {

// A failure reported by SQLite; kind "sqlite3.<ErrorName>" (for example "sqlite3.DatabaseError").
class DatabaseError : public TolvError {
  public:
    DatabaseError(std::string kind, const std::string& message) : TolvError(std::move(kind), message) {}
};

class Database {
  public:
    // How statements reach the file: a connection per operation, or one connection kept open
    // for the store's lifetime (both serialised by the store's lock).
    enum class ConnectionMode { PerOperation, Persistent };

    // Opens (creating when missing) and prepares the table. Throws DatabaseError when the file
    // cannot be used; the file is not modified then.
    explicit Database(QString path, ConnectionMode mode = ConnectionMode::Persistent);
    ~Database();

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const QString& path() const { return path_; }

    qint64 insert(const Job& job);
    // Sets the given columns (lists and maps become JSON text; unknown names are dropped;
    // updated_at is restamped). An id with no row changes nothing.
    void update(qint64 job_id, const QVariantMap& fields);
    // Several updates with the same rules, in one transaction: all of them or none.
    void update_many(const QList<QPair<qint64, QVariantMap>>& changes);
    // Every row, newest first.
    QList<QVariantMap> get_all();
    void delete_job(qint64 job_id);

  private:
    sqlite3* open_connection();
    void release(sqlite3* db);

    QString path_;
    ConnectionMode mode_;
    std::mutex lock_;
    sqlite3* kept_ = nullptr;
};

}  // namespace tolv
