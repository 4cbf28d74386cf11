/*
 * Shows the manager's jobs as a flat Qt table, holding only the ids of jobs that pass the category
 * and search filters and looking up each Job again when a cell is read. The ids stay in descending
 * order, and the lookups, inserts and removals all rely on that order. A filter change rebuilds
 * the list, while manager signals add, drop or refresh single rows. Refreshes are collected and
 * sent together from the event loop, so a burst of progress reports costs few repaints.
 */
#include "ui/download_table_model.h"

#include <algorithm>
#include <functional>

#include <QDateTime>
#include <QTimeZone>

#include "core/categories.h"
#include "core/helpers.h"
#include "manager/manager.h"

namespace tolv {

namespace {

// The icon for a category; custom categories have none of their own.
QString category_icon(const QString& category) {
    return ICONS().value(category, QStringLiteral("\U0001F4E6"));
}

// "2026-12-15T07:38:25Z" -> "2026-12-15 07:38" (stored UTC, shown as is).
QString fmt_date(const QString& created_at) {
    if (created_at.isEmpty()) return QString();
    QString s = created_at;
    s.replace(QLatin1Char('T'), QLatin1Char(' '));
    s.remove(QLatin1Char('Z'));
    // Sixteen characters cover the date (10), the space and "07:38" (5), which cuts off the
    // seconds.
    return s.left(16);
}

// A stored start time ("2026-12-21T13:30:00Z", UTC) in local time: "2026-12-21 14:30";
// empty when there is none or it does not read as a time.
QString start_time_label(const std::optional<QString>& scheduled_at) {
    if (!scheduled_at || scheduled_at->isEmpty()) return QString();
    QDateTime when = QDateTime::fromString(*scheduled_at, Qt::ISODate);
    if (!when.isValid()) return QString();
    // Text without a zone suffix parses as local time. Setting the zone keeps the clock reading
    // and only changes its meaning, so the conversion below starts from UTC either way.
    if (when.timeSpec() == Qt::LocalTime) when.setTimeZone(QTimeZone::utc());  // stored times are UTC
    return when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

}  // namespace

const QStringList& DownloadTableModel::HEADERS() {
    // Built once, on the first call. Each title is placed by its column constant, so reordering
    // the constants moves the titles with them.
    static const QStringList headers = [] {
        QStringList h(COL_COUNT);
        h[COL_NAME] = QStringLiteral("Name");
        h[COL_SIZE] = QStringLiteral("Size");
        h[COL_STATUS] = QStringLiteral("Status");
        h[COL_PROGRESS] = QStringLiteral("Progress");
        h[COL_SPEED] = QStringLiteral("Speed");
        h[COL_ETA] = QStringLiteral("Time Left");
        h[COL_ADDED] = QStringLiteral("Added");
        return h;
    }();
    return headers;
}

// Sample texts per column from which a width can be measured without scanning rows; an empty list
// means the column has no samples.
QStringList DownloadTableModel::widest_texts(int column) {
    switch (column) {
        case COL_SIZE:
        case COL_SPEED: {
            // One decimal under 1024 of each unit; the largest unit has no upper bound, so it
            // gets one more digit than the others can show.
            QStringList texts{DASH};
            for (qint64 unit = 1, k = 0; k < 5; ++k, unit *= 1024) {
                // Integer arithmetic: for k = 1 this is 1023 * 1024 + 921 = 1048473, just under
                // 1024 units and so about 1023.9. For k = 0 the fraction 9 / 10 drops to 0,
                // leaving 1023. The largest value, near 1.1e16, still fits in qint64.
                const qint64 n = k == 4 ? 9999 * unit + unit * 9 / 10 : 1023 * unit + unit * 9 / 10;
                texts << (column == COL_SIZE ? human_size(n) : human_speed(n));
            }
            return texts;
        }
        case COL_STATUS: {
            QStringList texts;
            for (const auto& status : {Status::QUEUED, Status::SCHEDULED, Status::DOWNLOADING, Status::MERGING,
                                       Status::PAUSED, Status::COMPLETED, Status::FAILED, Status::STOPPED})
                texts << status_label(status);
            return texts;
        }
        case COL_ETA:
            return {DASH, human_eta(99 * 3600 + 59 * 60 + 59)};
        case COL_ADDED:
            return {fmt_date(QStringLiteral("2088-08-28T08:08:08Z"))};
        default:
            return {};
    }
}

DownloadTableModel::DownloadTableModel(DownloadManager& manager, QObject* parent)
    : QAbstractTableModel(parent), manager_(manager), category_(Category::ALL) {
    // The filters must already be set here: Category::ALL and an empty search let every existing
    // job in.
    _rebuild();
    connect(&manager_, &DownloadManager::job_added, this, &DownloadTableModel::_on_job_added);
    connect(&manager_, &DownloadManager::job_updated, this, &DownloadTableModel::_on_job_updated);
    connect(&manager_, &DownloadManager::job_removed, this, &DownloadTableModel::_on_job_removed);
}

void DownloadTableModel::set_category(const QString& category) {
    category_ = category;
    _rebuild();
}

void DownloadTableModel::set_search(const QString& text) {
    // Lower-cased once here, so _passes only has to lower the job's name. A search of nothing but
    // spaces becomes empty and matches everything.
    search_ = text.trimmed().toLower();
    _rebuild();
}

bool DownloadTableModel::_passes(const Job& job) const {
    if (category_ != Category::ALL && job.category != category_) return false;
    return search_.isEmpty() || job.display_name().toLower().contains(search_);
}

void DownloadTableModel::_rebuild() {
    // A full reset makes attached views drop their selection and current row, so this is kept for
    // filter changes; single jobs go through _insert_row and _remove_row.
    beginResetModel();
    rows_.clear();
    const auto& jobs = manager_.jobs();
    rows_.reserve(jobs.size());
    for (auto it = jobs.cbegin(); it != jobs.cend(); ++it)
        if (_passes(it.value())) rows_.append(it.key());
    std::sort(rows_.begin(), rows_.end(), std::greater<qint64>());
    endResetModel();
}

// Binary search with the same descending comparison as the sort. With rows 9, 7, 4, id 7 gives 1;
// id 5 stops at 4, which differs, so the result is -1.
int DownloadTableModel::row_of(qint64 job_id) const {
    const auto it = std::lower_bound(rows_.cbegin(), rows_.cend(), job_id, std::greater<qint64>());
    return it != rows_.cend() && *it == job_id ? static_cast<int>(it - rows_.cbegin()) : -1;
}

// Puts the id where the descending order wants it: 5 into 9, 7, 4 lands at row 2. The caller must
// have checked that the id is absent, since a duplicate would be inserted again.
void DownloadTableModel::_insert_row(qint64 job_id) {
    const auto it = std::lower_bound(rows_.cbegin(), rows_.cend(), job_id, std::greater<qint64>());
    const int row = static_cast<int>(it - rows_.cbegin());
    beginInsertRows(QModelIndex(), row, row);
    rows_.insert(row, job_id);
    endInsertRows();
}

void DownloadTableModel::_remove_row(int row) {
    beginRemoveRows(QModelIndex(), row, row);
    rows_.removeAt(row);
    endRemoveRows();
}

void DownloadTableModel::_on_job_added(qint64 job_id) {
    const Job* job = manager_.job(job_id);
    // The row_of check keeps a job listed once even if _rebuild or an earlier update has already
    // brought it in.
    if (job && _passes(*job) && row_of(job_id) < 0) _insert_row(job_id);
}

void DownloadTableModel::_on_job_removed(qint64 job_id) {
    if (const int row = row_of(job_id); row >= 0) _remove_row(row);
}

// An update can change whether a job passes the filters, so it may add or remove a row as well as
// refresh one. A job the manager no longer returns counts as not passing.
void DownloadTableModel::_on_job_updated(qint64 job_id) {
    const int row = row_of(job_id);
    const Job* job = manager_.job(job_id);
    const bool shown = row >= 0;
    const bool should_show = job != nullptr && _passes(*job);
    if (shown && !should_show) {
        _remove_row(row);
    } else if (!shown && should_show) {
        _insert_row(job_id);
    } else if (shown) {
        changed_.append(job_id);
        if (!flush_pending_) {
            flush_pending_ = true;
            // The queued call runs after control returns to the event loop; until then, further
            // updates only append their ids.
            QMetaObject::invokeMethod(this, &DownloadTableModel::_flush_changes, Qt::QueuedConnection);
        }
    }
}

void DownloadTableModel::_flush_changes() {
    // Cleared before any signal goes out, so an update arriving during the flush can queue the
    // next one.
    flush_pending_ = false;
    if (changed_.isEmpty()) return;
    // Ids, not rows, were kept: rows may have moved or gone since the reports came in.
    QList<int> rows;
    rows.reserve(changed_.size());
    for (qint64 id : std::as_const(changed_))
        if (const int row = row_of(id); row >= 0) rows.append(row);
    changed_.clear();
    std::sort(rows.begin(), rows.end());
    // A job reported several times appears several times here; unique removes only neighbouring
    // repeats, hence the sort first.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // Joins consecutive rows into one signal each: rows 2, 3, 4, 7 give the ranges 2 to 4 and 7 to
    // 7.
    for (qsizetype i = 0; i < rows.size();) {
        qsizetype j = i;
        while (j + 1 < rows.size() && rows.at(j + 1) == rows.at(j) + 1) ++j;
        emit dataChanged(index(rows.at(i), COL_NAME), index(rows.at(j), COL_LAST_LIVE));
        i = j + 1;
    }
}

// Null for a row out of range or an id the manager cannot resolve, so callers must check.
const Job* DownloadTableModel::job_at(int row) const {
    if (row < 0 || row >= rows_.size()) return nullptr;
    return manager_.job(rows_.at(row));
}

int DownloadTableModel::rowCount(const QModelIndex& parent) const {
    // Rows exist only under the invalid root index; a cell has no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int DownloadTableModel::columnCount(const QModelIndex&) const {
    return COL_COUNT;
}

QVariant DownloadTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < COL_COUNT)
        return HEADERS().at(section);
    return {};
}

QVariant DownloadTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const Job* job = job_at(index.row());
    if (!job) return {};
    const int col = index.column();

    if (role == JOBID_ROLE) return job->id;
    if (role == PROGRESS_ROLE) {
        if (col != COL_PROGRESS) return {};
        // Progress, then status as an int; a third entry is present only during verification, so
        // readers must check the length.
        QVariantList cell{job->progress, static_cast<int>(job->status)};
        if (manager_.is_verifying(job->id)) cell.append(true);  // painted as "Verifying…"
        return cell;
    }
    if (role == Qt::DisplayRole) {
        switch (col) {
            case COL_NAME:
                return QStringLiteral("  ") + category_icon(job->category) + QStringLiteral("  ") + job->display_name();
            case COL_SIZE:
                return human_size(job->total_bytes);
            case COL_STATUS:
                return status_label(job->status);
            case COL_PROGRESS:
                return QString();
            case COL_SPEED:
                return is_active(job->status) ? human_speed(job->speed_bps) : DASH;
            case COL_ETA:
                return is_active(job->status) ? human_eta(job->eta_seconds) : DASH;
            case COL_ADDED:
                return fmt_date(job->created_at);
            default:
                return {};
        }
    }
    if (role == Qt::ToolTipRole) {
        // An error message wins over the waiting reason and start time, whatever the status.
        if (col == COL_STATUS && job->error_message && !job->error_message->isEmpty()) return *job->error_message;
        if (col == COL_STATUS && job->status == Status::QUEUED) {
            if (const QString why = manager_.waiting_reason(job->id); !why.isEmpty()) return why;
        }
        if (col == COL_STATUS && job->status == Status::SCHEDULED) {
            if (const QString when = start_time_label(job->scheduled_at); !when.isEmpty())
                return QStringLiteral("Starts ") + when;
        }
        if (col == COL_NAME) return job->url;
        return {};
    }
    if (role == Qt::TextAlignmentRole) {
        if (col == COL_SIZE || col == COL_SPEED || col == COL_ETA)
            return static_cast<int>(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    }
    return {};
}

}  // namespace tolv
