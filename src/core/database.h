#pragma once

#include <functional>
#include <map>
#include <mutex>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariantMap>

#include "core/errors.h"
#include "core/job.h"

struct sqlite3;
struct sqlite3_stmt;

// The job store: one table "jobs" in an SQLite file.
namespace tolv {

// A failure reported by SQLite; kind "sqlite3.<ErrorName>" (for example "sqlite3.DatabaseError").
class DatabaseError : public TolvError {
  public:
    DatabaseError(std::string kind, const std::string& message, int code = 0)
        : TolvError(std::move(kind), message), code_(code) {}

    // SQLite's primary result code (0 when not known).
    int code() const noexcept { return code_; }
    // Another connection (often another program) holds the file's lock.
    bool busy() const noexcept;
    // The file is a database, but a damaged one (SQLite's own check found faults).
    bool damaged() const noexcept;

  private:
    int code_;
};

class Database {
  public:
    // How statements reach the file: a connection per operation, or one connection kept open
    // for the store's lifetime (both serialised by the store's lock).
    enum class ConnectionMode { PerOperation, Persistent };

    // Opens (creating when missing), prepares the table and checks the file's integrity (SQLite's
    // quick check). Throws DatabaseError when the file cannot be used (damaged() when the check
    // found faults, busy() when another program kept it locked for about a second); the file is
    // not modified then.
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
    // Every row as a job (Job::from_row's rules), newest first, handed over one by one: the
    // rows are never all held as maps.
    void read_jobs(const std::function<void(Job&&)>& take);
    void delete_job(qint64 job_id);

    // A batch of writes: from begin_batch on, every write joins one transaction, which
    // commit_batch commits (a kept connection only; with a connection per operation each write
    // stays its own). Until then the writes are this store's alone: a process that ends before
    // the commit leaves the file as it was at begin_batch. begin_batch throws DatabaseError when
    // the write lock cannot be had; commit_batch throws when the commit fails, and the batch's
    // writes are then undone. Nothing happens when no batch is open or one already is.
    void begin_batch();
    void commit_batch();
    bool in_batch();

  private:
    sqlite3* open_connection(int busy_ms = BUSY_MS);

    // How long an operation waits for another connection's lock; at opening only briefly, so
    // that a file another program keeps locked is reported at once rather than after a wait.
    static constexpr int BUSY_MS = 30000;
    static constexpr int OPEN_BUSY_MS = 1000;
    void release(sqlite3* db);
    // The statements kept for `db` when it is the kept connection (else none: prepared anew).
    std::map<QByteArray, sqlite3_stmt*>* kept_statements(sqlite3* db) { return db == kept_ ? &statements_ : nullptr; }

    QString path_;
    ConnectionMode mode_;
    std::mutex lock_;
    sqlite3* kept_ = nullptr;
    // The kept connection's statements, prepared once each and reused (by SQL text).
    std::map<QByteArray, sqlite3_stmt*> statements_;
};

}  // namespace tolv
