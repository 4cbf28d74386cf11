/*
 * Opens the job database at start-up and, when SQLite reports it corrupt, replaces it with a fresh
 * one holding the rows that can still be read. The repair order is fixed: read the old file, close
 * it, rename it away, create the new file, copy the rows in. The rows and the old id counter are
 * held in memory between those steps. A locked file, or one that fails for another reason, is
 * never repaired. The caller gets an open store, with a notice after a repair, or else a failure
 * text to show.
 */
#include "core/database_repair.h"

#include <limits>
#include <map>
#include <optional>

#include <sqlite3.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>

#include "core/job.h"
#include "core/logging.h"

namespace tolv {

namespace {

// Suffixes SQLite appends to the database's own name. It finds these files by name alone, so they
// have to move whenever the main file does.
constexpr const char* SIDE_FILES[] = {"-wal", "-shm"};
// Ids tried one by one across a damaged stretch of the table, at most.
constexpr qint64 MAX_PROBES = 100000;

Logger log() {
    return get_logger("database");
}

// Yields only a qlonglong, a double, an invalid QVariant or a QString. carry_into picks its bind
// call by exactly these types, so a new type here needs a branch there too.
QVariant column_value(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
            return static_cast<qlonglong>(sqlite3_column_int64(st, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(st, i);
        case SQLITE_NULL:
            return {};
        default:
            return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                     sqlite3_column_bytes(st, i));
    }
}

// Reads what a damaged table still gives. A scan in id order stops at the first damaged page;
// one from the other end reads up to it from behind; the ids in between are tried one by one,
// since a lookup of one id reaches only the pages on its own path.
class Salvage {
  public:
    explicit Salvage(sqlite3* db) : db_(db) {}

    // Keyed by id, so a row met by two overlapping scans is held once, and carry_into inserts in
    // ascending id order.
    std::map<qint64, QVariantMap> rows;

    // Rows beyond `bound` in the given direction until the end or the first failure; true when
    // the end was reached.
    bool scan(qint64 bound, bool ascending, qint64* last) {
        // Both bounds are strict, so a caller passes the last id it has dealt with, not the next
        // one wanted.
        const char* sql = ascending ? "SELECT * FROM jobs WHERE id > ? ORDER BY id"
                                    : "SELECT * FROM jobs WHERE id < ? ORDER BY id DESC";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
            sqlite3_finalize(st);
            return false;
        }
        sqlite3_bind_int64(st, 1, bound);
        int rc;
        // Rows read before an error stay in the map. `last` is written only when a row arrives, so
        // a scan that yields nothing leaves the caller's value unchanged.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            QVariantMap row;
            // Values are stored under their column names, so a damaged table with fewer or
            // reordered columns can still be matched to the new one.
            for (int i = 0; i < sqlite3_column_count(st); ++i)
                row.insert(QString::fromUtf8(sqlite3_column_name(st, i)), column_value(st, i));
            const qint64 id = row.value(QStringLiteral("id")).toLongLong();
            rows[id] = std::move(row);
            *last = id;
        }
        sqlite3_finalize(st);
        return rc == SQLITE_DONE;
    }

    // The highest id the table has handed out, including ids of deleted jobs. Empty when the
    // counter has no row for jobs or cannot be read.
    std::optional<qint64> sequence() {
        sqlite3_stmt* st = nullptr;
        std::optional<qint64> seq;
        if (sqlite3_prepare_v2(db_, "SELECT seq FROM sqlite_sequence WHERE name = 'jobs'", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            seq = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return seq;
    }

    void read_all() {
        // The two limits serve as scan bounds and also as marks for "nothing read from this end".
        constexpr qint64 MIN = std::numeric_limits<qint64>::min();
        constexpr qint64 MAX = std::numeric_limits<qint64>::max();
        qint64 low = MIN;  // the last id read from the bottom
        if (scan(MIN, true, &low)) return;
        qint64 high = MAX;  // the first id read from the top
        scan(MAX, false, &high);
        if (high == MAX) {
            // Nothing read from the top: the highest id ever given bounds the search.
            const auto seq = sequence();
            // With a counter of 500 the search stops after id 500. Without one it covers a fixed
            // span: if the last id read from the bottom was 40, it ends before 100040.
            high = seq ? *seq + 1 : (low == MIN ? 0 : low) + MAX_PROBES;
        }
        qint64 next = low == MIN ? 1 : low + 1;
        // Say the bottom scan ended at 40 and the top one at 90. Probing starts after 40; if that
        // fails at once, `next` goes from 41 to 42 and the next probe looks beyond 41. If a probe
        // reads 60 to 75 and then fails, the next starts after 75. A probe that gets past all
        // damage reaches the end and finishes the search early.
        for (qint64 probes = 0; next < high && probes < MAX_PROBES; ++probes) {
            qint64 last = next - 1;
            if (scan(next - 1, true, &last)) return;  // read on to the end
            next = std::max(next, last) + 1;
        }
    }

  private:
    sqlite3* db_;
};

QString dated_aside(const QString& path) {
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path + QStringLiteral(".damaged-") + stamp;
    // A name counts as taken even if only a side file bears it. Otherwise an older log could end
    // up beside the file now being put aside.
    const auto taken = [](const QString& p) {
        if (QFileInfo::exists(p)) return true;
        for (const char* side : SIDE_FILES)
            if (QFileInfo::exists(p + QLatin1String(side))) return true;
        return false;
    };
    // A second repair within the same second gets the suffix -2, then -3, and so on.
    for (int n = 2; taken(aside); ++n) aside = path + QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n);
    return aside;
}

// Writes the carried rows, ids included, into the fresh database, and keeps the highest id
// ever given, so that no id is given twice.
bool carry_into(const QString& path, const std::map<qint64, QVariantMap>& rows, std::optional<qint64> sequence,
                QString* error) {
    sqlite3* db = nullptr;
    // Opened without the create flag: the file and its table must already have been made by
    // Database. SQLite may return a handle even when opening fails, hence the close on that path.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        *error = QString::fromUtf8(db ? sqlite3_errmsg(db) : "cannot open");
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 5000);
    QStringList cols{QStringLiteral("id")};
    cols << WRITABLE_COLUMNS();
    QStringList marks;
    for (qsizetype i = 0; i < cols.size(); ++i) marks << QStringLiteral("?");
    const QByteArray sql =
        QStringLiteral("INSERT INTO jobs (%1) VALUES (%2)").arg(cols.join(','), marks.join(',')).toUtf8();
    // One transaction for all rows and the id counter, so a failure part way leaves the new table
    // empty rather than half filled.
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr) == SQLITE_OK;
    // Starts from the old counter, which may exceed the ids of the surviving rows. With a counter
    // of 500 and a last row of 480, the next new job gets 501, not 481.
    qint64 highest = sequence.value_or(0);
    for (auto it = rows.begin(); ok && it != rows.end(); ++it) {
        // A statement must be reset before it can be bound again. Each pass binds every parameter,
        // so no value carries over from the previous row.
        sqlite3_reset(st);
        for (int i = 0; i < cols.size(); ++i) {
            const QVariant v = it->second.value(cols[i]);
            const int at = i + 1;
            if (!v.isValid() || v.isNull())
                sqlite3_bind_null(st, at);
            else if (v.typeId() == QMetaType::LongLong)
                sqlite3_bind_int64(st, at, v.toLongLong());
            else if (v.typeId() == QMetaType::Double)
                sqlite3_bind_double(st, at, v.toDouble());
            else {
                const QByteArray text = v.toString().toUtf8();
                sqlite3_bind_text(st, at, text.constData(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            }
        }
        // A NOT NULL column that came back empty from the damaged file: that row is not a job.
        const int rc = sqlite3_step(st);
        // A constraint failure undoes only that one insert and leaves the transaction open, so the
        // loop goes on. Any other error ends it and rolls everything back.
        if (rc != SQLITE_DONE && (rc & 0xff) != SQLITE_CONSTRAINT) ok = false;
        highest = std::max(highest, it->first);
    }
    sqlite3_finalize(st);
    if (ok) {
        sqlite3_stmt* seq = nullptr;
        // The condition on seq means the counter is only ever raised.
        ok = sqlite3_prepare_v2(db, "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'jobs' AND seq < ?1", -1, &seq,
                                nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_bind_int64(seq, 1, highest);
            ok = sqlite3_step(seq) == SQLITE_DONE;
        }
        sqlite3_finalize(seq);
    }
    if (ok) ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        *error = QString::fromUtf8(sqlite3_errmsg(db));
        // Runs after the message has been copied, because this call replaces the connection's
        // error text. If no transaction is open it fails harmlessly.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return ok;
}

// Counts what the new file really holds, since rows refused by a constraint are missing from it.
// Any failure to open or read counts as 0.
int count_rows(const QString& path) {
    try {
        return static_cast<int>(Database(path, Database::ConnectionMode::PerOperation).get_all().size());
    } catch (...) {
        return 0;
    }
}

QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

}  // namespace

// The caller tells three outcomes apart: not ok with an empty `aside` means nothing was moved; not
// ok with `aside` set means the old file was moved but no new one could be made; ok means a new
// database exists, possibly with no rows carried.
DatabaseRepair repair_job_database(const QString& path) {
    DatabaseRepair result;
    // 1. What can still be read, on a connection that leaves the file as it is: no checkpoint
    // when it closes, so the write-ahead log stays beside it, unmerged.
    std::map<qint64, QVariantMap> rows;
    std::optional<qint64> sequence;
    {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            sqlite3_busy_timeout(db, 1000);
            Salvage salvage(db);
            salvage.read_all();
            rows = std::move(salvage.rows);
            sequence = salvage.sequence();
        }
        // Closed before the renames below, since Windows refuses to rename a file that SQLite
        // holds open.
        sqlite3_close(db);
    }
    // 2. The damaged file and its side files go aside together, under one dated name.
    const QString aside = dated_aside(path);
    // The main file goes first: if this fails, the side files have not been touched and the
    // database is still complete in its place.
    if (!QFile::rename(path, aside)) {
        result.error = QStringLiteral("it could not be renamed to %1").arg(native(aside));
        return result;
    }
    for (const char* side : SIDE_FILES) {
        const QString from = path + QLatin1String(side);
        // A side file that cannot be renamed is deleted, because SQLite would otherwise take it
        // for the new database's own.
        if (QFileInfo::exists(from) && !QFile::rename(from, aside + QLatin1String(side))) QFile::remove(from);
    }
    result.aside = aside;
    // 3. A fresh database, and into it what was read.
    try {
        // Exists only to create the file and its table; it closes at the end of this block, before
        // carry_into opens its own connection.
        Database fresh(path);
    } catch (const std::exception& e) {
        result.error = QStringLiteral("no new list could be made: %1").arg(QString::fromUtf8(e.what()));
        return result;
    }
    QString error;
    if (!rows.empty() && !carry_into(path, rows, sequence, &error)) {
        // Not fatal: the transaction was rolled back, so the program starts with an empty list and
        // the old file remains under its new name.
        log()->warn("could not carry the readable jobs into the new database: {}", error.toStdString());
    }
    result.carried = count_rows(path);
    result.ok = true;
    return result;
}

OpenedJobDatabase open_job_database(const QString& path) {
    OpenedJobDatabase opened;
    const auto left_as_it_is = [&](const QString& detail) {
        opened.failure = QStringLiteral(
                             "Tolvane could not open its download list:\n%1\n\n%2\n\n"
                             "The file has been left as it is. Move it aside or restore a backup, then start "
                             "Tolvane again.")
                             .arg(native(path), detail);
    };
    // Database puts the path before its messages. The texts here already show it on a line of its
    // own, so it is cut out.
    const auto detail_of = [&](const std::exception& e) {
        return QString::fromUtf8(e.what()).remove(path + QStringLiteral(": "));
    };
    try {
        opened.db = std::make_unique<Database>(path);
        return opened;
    } catch (const DatabaseError& e) {
        // Tested before damage: a lock says nothing about the file's content, so it must not lead
        // to a repair.
        if (e.busy()) {
            log()->error("the job database {} is locked by another program: {}", path.toStdString(), e.what());
            opened.failure = QStringLiteral(
                                 "Another program is using Tolvane's download list:\n%1\n\n"
                                 "Close that program (a database tool or a backup, for example), then start "
                                 "Tolvane again.")
                                 .arg(native(path));
            return opened;
        }
        // Only SQLITE_CORRUPT counts as damage. A file that is no database at all, for instance,
        // ends here and is not renamed.
        if (!e.damaged()) {
            log()->error("could not open the job database {}: {}", path.toStdString(), e.what());
            left_as_it_is(detail_of(e));
            return opened;
        }
        log()->error("the job database {} is damaged: {}", path.toStdString(), e.what());
        const DatabaseRepair repair = repair_job_database(path);
        if (!repair.ok && repair.aside.isEmpty()) {
            log()->error("could not move the damaged job database aside: {}", repair.error.toStdString());
            opened.failure = QStringLiteral(
                                 "Tolvane's download list is damaged:\n%1\n\n%2\n\n"
                                 "It could not be kept aside (%3), so it has been left as it is. Move it aside "
                                 "or restore a backup, then start Tolvane again.")
                                 .arg(native(path), detail_of(e), repair.error);
            return opened;
        }
        if (!repair.ok) {
            log()->error("kept the damaged job database as {}, but {}", repair.aside.toStdString(),
                         repair.error.toStdString());
            opened.failure = QStringLiteral("Tolvane's download list was damaged. It has been kept as\n%1\n\nbut %2.")
                                 .arg(native(repair.aside), repair.error);
            return opened;
        }
        log()->warn("kept the damaged job database as {} and carried {} readable job(s) into a new one",
                    repair.aside.toStdString(), repair.carried);
        const QString carried =
            repair.carried == 0 ? QStringLiteral("None of its downloads could still be read.")
            : repair.carried == 1
                ? QStringLiteral("The one download that could still be read was carried into the new list.")
                : QStringLiteral("The %1 downloads that could still be read were carried into the new list.")
                      .arg(repair.carried);
        opened.notice = QStringLiteral(
                            "Tolvane's download list was damaged:\n%1\n\n%2\n\n"
                            "The damaged file has been kept as\n%3\n\nand Tolvane has started a new list. %4")
                            .arg(native(path), detail_of(e), native(repair.aside), carried);
    } catch (const std::exception& e) {
        log()->error("could not open the job database {}: {}", path.toStdString(), e.what());
        left_as_it_is(detail_of(e));
        return opened;
    }
    // Reached only after a successful repair; every other path has returned by now.
    try {
        opened.db = std::make_unique<Database>(path);
    } catch (const std::exception& e) {
        // The notice says a new list was started, which no longer holds if this second opening
        // fails.
        opened.notice.clear();
        left_as_it_is(detail_of(e));
    }
    return opened;
}

}  // namespace tolv
