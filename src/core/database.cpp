#include "core/database.h"

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <sqlite3.h>
#include <QByteArray>
#include <QFile>
#include <QSet>
#include <QVariantList>

#include "platform/fs.h"

namespace tolv {

bool DatabaseError::busy() const noexcept {
    return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED;
}

bool DatabaseError::damaged() const noexcept {
    return code_ == SQLITE_CORRUPT;
}

namespace {

std::string error_kind(int code) {
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_FULL:
        case SQLITE_PROTOCOL:
            return "sqlite3.OperationalError";
        case SQLITE_CONSTRAINT:
            return "sqlite3.IntegrityError";
        default:
            return "sqlite3.DatabaseError";
    }
}

[[noreturn]] void fail(sqlite3* db, int code, const char* what) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    throw DatabaseError(error_kind(code), std::string(what) + ": " + (msg ? msg : "unknown error"), code & 0xff);
}

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw DatabaseError(error_kind(rc), msg, rc & 0xff);
    }
}

// SQLite's quick check: the pages and records are well formed. Returns its first finding, or
// nothing when the file is sound.
std::optional<std::string> quick_check_finding(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &st, nullptr);
    if (rc != SQLITE_OK) fail(db, rc, "quick check");
    std::optional<std::string> finding;
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const std::string line = text ? text : "";
        if (line != "ok") finding = line;
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB) return std::string(sqlite3_errstr(rc));
        fail(db, rc, "quick check");
    }
    return finding;
}

// How many statements a kept connection holds prepared: the store's operations use a few
// dozen texts at most (an update's text names its columns).
constexpr size_t MAX_KEPT_STATEMENTS = 64;

// A prepared statement that finalises itself, or, taken from `kept` (a kept connection's
// statements by SQL text), goes back there reset.
class Statement {
  public:
    Statement(sqlite3* db, const QString& sql, std::map<QByteArray, sqlite3_stmt*>* kept = nullptr)
        : Statement(db, sql.toUtf8(), kept) {}
    Statement(sqlite3* db, const QByteArray& text, std::map<QByteArray, sqlite3_stmt*>* kept) : db_(db) {
        if (kept) {
            if (const auto it = kept->find(text); it != kept->end()) {
                stmt_ = it->second;
                kept_ = true;
                return;
            }
        }
        const int rc = sqlite3_prepare_v3(db, text.constData(), static_cast<int>(text.size()),
                                          kept ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr);
        if (rc != SQLITE_OK) fail(db, rc, "prepare");
        if (kept && kept->size() < MAX_KEPT_STATEMENTS) {
            kept->emplace(text, stmt_);
            kept_ = true;
        }
    }
    ~Statement() {
        if (!kept_) {
            sqlite3_finalize(stmt_);
            return;
        }
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const QVariant& v) {
        int rc = SQLITE_OK;
        if (!v.isValid() || v.isNull()) {
            rc = sqlite3_bind_null(stmt_, index);
        } else {
            switch (v.typeId()) {
                case QMetaType::Bool:
                case QMetaType::Int:
                case QMetaType::UInt:
                case QMetaType::LongLong:
                case QMetaType::ULongLong:
                case QMetaType::Long:
                case QMetaType::ULong:
                    rc = sqlite3_bind_int64(stmt_, index, v.toLongLong());
                    break;
                case QMetaType::Double:
                case QMetaType::Float:
                    rc = sqlite3_bind_double(stmt_, index, v.toDouble());
                    break;
                default: {
                    const QByteArray s = v.toString().toUtf8();
                    rc = sqlite3_bind_text(stmt_, index, s.constData(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
                }
            }
        }
        if (rc != SQLITE_OK) fail(db_, rc, "bind");
    }

    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, rc, "step");
    }

    QVariant value(int i) {
        switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_INTEGER:
                return static_cast<qlonglong>(sqlite3_column_int64(stmt_, i));
            case SQLITE_FLOAT:
                return sqlite3_column_double(stmt_, i);
            case SQLITE_NULL:
                return QVariant();
            default:
                return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)),
                                         sqlite3_column_bytes(stmt_, i));
        }
    }

    QVariantMap row() {
        const int n = sqlite3_column_count(stmt_);
        if (names_.size() != n) {
            names_.clear();
            for (int i = 0; i < n; ++i) names_ << QString::fromUtf8(sqlite3_column_name(stmt_, i));
        }
        QVariantMap m;
        for (int i = 0; i < n; ++i) m.insert(names_[i], value(i));
        return m;
    }

    // The current row as a job, read column by column with the same rules as Job::from_row: a
    // column the table lacks reads as NULL, a column the job does not know is skipped.
    Job job() {
        if (columns_.empty()) {
            const int n = sqlite3_column_count(stmt_);
            columns_.assign(JOB_FIELD_COUNT, -1);
            for (int i = 0; i < n; ++i)
                if (const JobColumn* c = job_column(QString::fromUtf8(sqlite3_column_name(stmt_, i))))
                    columns_[static_cast<size_t>(c->field)] = i;
        }
        Job j;
        for (const JobColumn& c : JOB_COLUMNS()) {
            const int i = columns_[static_cast<size_t>(c.field)];
            c.from_value(j, i < 0 ? QVariant() : value(i));
        }
        // Folders and categories repeat across a history: the jobs share one copy of each text.
        j.output_path = pooled(j.output_path);
        j.category = pooled(j.category);
        if (j.updated_at == j.created_at) j.updated_at = j.created_at;
        return j;
    }

  private:
    const QString& pooled(const QString& text) {
        if (pool_.size() > 4096) pool_.clear();  // a pool for texts that repeat, not for all texts
        return *pool_.insert(text);
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool kept_ = false;  // stmt_ belongs to the connection's kept statements
    QSet<QString> pool_;
    QStringList names_;  // column names, made once per statement
    std::vector<int> columns_;  // per job field, its column in the result (-1: none), made once
};

// Hands out the store's connection and gives it back, whatever the mode.
class Lease {
  public:
    Lease(sqlite3* db, std::function<void(sqlite3*)> give_back) : db_(db), give_back_(std::move(give_back)) {}
    ~Lease() { give_back_(db_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    sqlite3* get() const { return db_; }

  private:
    sqlite3* db_;
    std::function<void(sqlite3*)> give_back_;
};

}  // namespace

Database::Database(QString path, ConnectionMode mode) : path_(std::move(path)), mode_(mode) {
    std::lock_guard g(lock_);
    // The jobs carry the browser's cookies and headers: the file is its owner's alone. Made
    // private before SQLite first opens it, so its -wal and -shm files (which SQLite creates
    // with the database's mode) are private from the start too.
    if (!QFile::exists(path_)) {
        QFile f(path_);
        if (f.open(QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) f.close();
    }
    platform::restrict_to_owner(path_);
    sqlite3* db = open_connection(OPEN_BUSY_MS);
    try {
        exec(db, JOB_SCHEMA().toUtf8().constData());
        if (const auto finding = quick_check_finding(db))
            throw DatabaseError("sqlite3.DatabaseError", "database disk image is malformed (" + *finding + ")",
                                SQLITE_CORRUPT);
        // A program that holds the write lock now would make every later write wait: better
        // said at once than found out by a window that hangs.
        // (Only a lock counts here: a file we may only read is found out where it is written.)
        if (const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); rc == SQLITE_OK)
            exec(db, "ROLLBACK");
        else if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)
            fail(db, rc, "taking the write lock");
    } catch (const DatabaseError& e) {
        sqlite3_close(db);
        throw DatabaseError(e.kind(), path_.toStdString() + ": " + e.what(), e.code());
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_busy_timeout(db, BUSY_MS);
    // Side files left by an earlier run of a version that did not narrow them.
    for (const char* suffix : {"-wal", "-shm"})
        if (QFile::exists(path_ + QLatin1String(suffix))) platform::restrict_to_owner(path_ + QLatin1String(suffix));
    if (mode_ == ConnectionMode::Persistent)
        kept_ = db;
    else
        sqlite3_close(db);
}

Database::~Database() {
    if (!kept_) return;
    // A batch still open holds writes that were meant to stay.
    if (!sqlite3_get_autocommit(kept_)) sqlite3_exec(kept_, "COMMIT", nullptr, nullptr, nullptr);
    for (const auto& [text, st] : statements_) sqlite3_finalize(st);
    sqlite3_close(kept_);
}

sqlite3* Database::open_connection(int busy_ms) {
    if (kept_) return kept_;
    sqlite3* db = nullptr;
    const QByteArray file = path_.toUtf8();
    int rc = sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw DatabaseError(error_kind(rc), "cannot open " + path_.toStdString() + ": " + msg, rc & 0xff);
    }
    sqlite3_busy_timeout(db, busy_ms);
    try {
        // Reading the journal mode is also the first read of the file: a file that is no
        // database fails here, before anything has been written to it.
        exec(db, "PRAGMA journal_mode=WAL");
        // With the write-ahead log, NORMAL keeps the file consistent through a crash or power
        // loss and drops only the wait for the disk at every commit (a status change, a progress
        // write); a power cut can lose the last such writes, which the next start re-learns from
        // the files on disk.
        exec(db, "PRAGMA synchronous=NORMAL");
    } catch (const DatabaseError& e) {
        sqlite3_close(db);
        throw DatabaseError(e.kind(), path_.toStdString() + ": " + e.what(), e.code());
    }
    return db;
}

void Database::release(sqlite3* db) {
    if (db != kept_) sqlite3_close(db);
}

qint64 Database::insert(const Job& job) {
    std::lock_guard g(lock_);
    Lease lease(open_connection(), [this](sqlite3* db) { release(db); });
    const QStringList& cols = WRITABLE_COLUMNS();
    QStringList marks;
    for (qsizetype i = 0; i < cols.size(); ++i) marks << QStringLiteral("?");
    Statement st(lease.get(), QStringLiteral("INSERT INTO jobs (%1) VALUES (%2)").arg(cols.join(','), marks.join(',')),
                 kept_statements(lease.get()));
    const QVariantMap row = job.to_row();
    int i = 1;
    for (const QString& c : cols) st.bind(i++, row.value(c));
    st.step();
    return static_cast<qint64>(sqlite3_last_insert_rowid(lease.get()));
}

namespace {

// The SET list of one update: writable columns only, lists and maps as JSON text, updated_at
// restamped. Empty when nothing is to be written.
struct UpdatePlan {
    quint64 columns = 0;  // bit i: WRITABLE_COLUMNS()[i] is set, in that order
    QVariantList values;
    bool empty() const { return columns == 0; }
};

UpdatePlan plan_update(const QVariantMap& fields) {
    UpdatePlan plan;
    if (fields.isEmpty()) return plan;
    const QStringList& writable = WRITABLE_COLUMNS();
    // Column names only ever come from the fixed list, never from the caller's text.
    qsizetype stamp = -1;
    for (qsizetype i = 0; i < writable.size(); ++i) {
        const QString& col = writable[i];
        if (col == QLatin1String("updated_at")) {
            stamp = i;
            continue;
        }
        const auto it = fields.constFind(col);
        if (it == fields.constEnd()) continue;
        QVariant v = *it;
        const int t = v.typeId();
        if (t == QMetaType::QVariantList || t == QMetaType::QVariantMap || t == QMetaType::QStringList ||
            t == QMetaType::QVariantHash)
            v = QString::fromStdString(
                variant_to_json(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        plan.columns |= quint64(1) << i;
        plan.values << v;
    }
    if (plan.empty() && !fields.contains(QStringLiteral("updated_at"))) return plan;
    static_assert(JOB_FIELD_COUNT <= 64, "a set of columns is a 64-bit mask");
    if (stamp >= 0) {  // written last, as the text names it
        plan.columns |= quint64(1) << stamp;
        plan.values << now_iso();
    }
    return plan;
}

// The text of the update of these columns ("updated_at" last), made once per set of columns.
const QByteArray& update_text(quint64 columns) {
    static std::mutex lock;
    static std::map<quint64, QByteArray> texts;
    std::lock_guard g(lock);
    auto it = texts.find(columns);
    if (it != texts.end()) return it->second;
    const QStringList& writable = WRITABLE_COLUMNS();
    QStringList sets;
    QString stamp;
    for (qsizetype i = 0; i < writable.size(); ++i) {
        if (!(columns & (quint64(1) << i))) continue;
        if (writable[i] == QLatin1String("updated_at"))
            stamp = writable[i] + QStringLiteral(" = ?");
        else
            sets << writable[i] + QStringLiteral(" = ?");
    }
    if (!stamp.isEmpty()) sets << stamp;
    return texts.emplace(columns, QStringLiteral("UPDATE jobs SET %1 WHERE id = ?").arg(sets.join(QStringLiteral(", "))).toUtf8())
        .first->second;
}

void run_update(sqlite3* db, qint64 job_id, const UpdatePlan& plan, std::map<QByteArray, sqlite3_stmt*>* kept) {
    Statement st(db, update_text(plan.columns), kept);
    int i = 1;
    for (const QVariant& v : plan.values) st.bind(i++, v);
    st.bind(i, job_id);
    st.step();
}

}  // namespace

void Database::update(qint64 job_id, const QVariantMap& fields) {
    const UpdatePlan plan = plan_update(fields);
    if (plan.empty()) return;
    std::lock_guard g(lock_);
    Lease lease(open_connection(), [this](sqlite3* db) { release(db); });
    run_update(lease.get(), job_id, plan, kept_statements(lease.get()));
}

void Database::update_many(const QList<QPair<qint64, QVariantMap>>& changes) {
    if (changes.isEmpty()) return;
    std::lock_guard g(lock_);
    Lease lease(open_connection(), [this](sqlite3* db) { release(db); });
    // Inside an open batch, all or none of them within it.
    const bool nested = !sqlite3_get_autocommit(lease.get());
    exec(lease.get(), nested ? "SAVEPOINT update_many" : "BEGIN IMMEDIATE");
    try {
        for (const auto& [id, fields] : changes) {
            const UpdatePlan plan = plan_update(fields);
            if (!plan.empty()) run_update(lease.get(), id, plan, kept_statements(lease.get()));
        }
        exec(lease.get(), nested ? "RELEASE update_many" : "COMMIT");
    } catch (...) {
        if (nested) {
            sqlite3_exec(lease.get(), "ROLLBACK TO update_many", nullptr, nullptr, nullptr);
            sqlite3_exec(lease.get(), "RELEASE update_many", nullptr, nullptr, nullptr);
        } else {
            sqlite3_exec(lease.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        }
        throw;
    }
}

QList<QVariantMap> Database::get_all() {
    std::lock_guard g(lock_);
    Lease lease(open_connection(), [this](sqlite3* db) { release(db); });
    Statement st(lease.get(), QStringLiteral("SELECT * FROM jobs ORDER BY id DESC"));
    QList<QVariantMap> rows;
    while (st.step()) rows.push_back(st.row());
    return rows;
}

void Database::read_jobs(const std::function<void(Job&&)>& take) {
    std::lock_guard g(lock_);
    Lease lease(open_connection(), [this](sqlite3* db) { release(db); });
    Statement st(lease.get(), QStringLiteral("SELECT * FROM jobs ORDER BY id DESC"));
    while (st.step()) take(st.job());
}

void Database::begin_batch() {
    std::lock_guard g(lock_);
    // A batch opens and commits once per pass of the manager's event loop: both statements are
    // kept prepared rather than parsed each time.
    if (kept_ && sqlite3_get_autocommit(kept_)) Statement(kept_, QStringLiteral("BEGIN IMMEDIATE"), &statements_).step();
}

void Database::commit_batch() {
    std::lock_guard g(lock_);
    if (!kept_ || sqlite3_get_autocommit(kept_)) return;
    try {
        Statement(kept_, QStringLiteral("COMMIT"), &statements_).step();
    } catch (...) {
        // A commit that failed may leave the transaction open: the next write must not join it.
        if (!sqlite3_get_autocommit(kept_)) sqlite3_exec(kept_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

bool Database::in_batch() {
    std::lock_guard g(lock_);
    return kept_ && !sqlite3_get_autocommit(kept_);
}

void Database::delete_job(qint64 job_id) {
    std::lock_guard g(lock_);
    Lease lease(open_connection(), [this](sqlite3* db) { release(db); });
    Statement st(lease.get(), QStringLiteral("DELETE FROM jobs WHERE id = ?"), kept_statements(lease.get()));
    st.bind(1, job_id);
    st.step();
}

}  // namespace tolv
