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
    return s.left(16);
}

// A stored start time ("2026-12-21T13:30:00Z", UTC) in local time: "2026-12-21 14:30";
// empty when there is none or it does not read as a time.
QString start_time_label(const std::optional<QString>& scheduled_at) {
    if (!scheduled_at || scheduled_at->isEmpty()) return QString();
    QDateTime when = QDateTime::fromString(*scheduled_at, Qt::ISODate);
    if (!when.isValid()) return QString();
    if (when.timeSpec() == Qt::LocalTime) when.setTimeZone(QTimeZone::utc());  // stored times are UTC
    return when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

}  // namespace

const QStringList& DownloadTableModel::HEADERS() {
    static const QStringList headers = {
        QStringLiteral("Name"),  QStringLiteral("Size"),      QStringLiteral("Status"), QStringLiteral("Progress"),
        QStringLiteral("Speed"), QStringLiteral("Time Left"), QStringLiteral("Added")};
    return headers;
}

DownloadTableModel::DownloadTableModel(DownloadManager& manager, QObject* parent)
    : QAbstractTableModel(parent), manager_(manager), category_(Category::ALL) {
    _rebuild();
    connect(&manager_, &DownloadManager::job_added, this, [this](qint64) { _rebuild(); });
    connect(&manager_, &DownloadManager::job_updated, this, &DownloadTableModel::_on_job_updated);
    connect(&manager_, &DownloadManager::job_removed, this, [this](qint64) { _rebuild(); });
}

void DownloadTableModel::set_category(const QString& category) {
    category_ = category;
    _rebuild();
}

void DownloadTableModel::set_search(const QString& text) {
    search_ = text.trimmed().toLower();
    _rebuild();
}

bool DownloadTableModel::_passes(const Job& job) const {
    if (category_ != Category::ALL && job.category != category_) return false;
    return search_.isEmpty() || job.display_name().toLower().contains(search_);
}

void DownloadTableModel::_rebuild() {
    beginResetModel();
    rows_.clear();
    const auto& jobs = manager_.jobs();
    rows_.reserve(jobs.size());
    for (auto it = jobs.cbegin(); it != jobs.cend(); ++it)
        if (_passes(it.value())) rows_.append(it.key());
    std::sort(rows_.begin(), rows_.end(), std::greater<qint64>());
    row_index_.clear();
    row_index_.reserve(rows_.size());
    for (int r = 0; r < rows_.size(); ++r) row_index_.insert(rows_.at(r), r);
    endResetModel();
}

void DownloadTableModel::_on_job_updated(qint64 job_id) {
    const int row = row_of(job_id);
    const Job* job = manager_.job(job_id);
    const bool shown = row >= 0;
    const bool should_show = job != nullptr && _passes(*job);
    if (shown != should_show) {
        _rebuild();
        return;
    }
    if (shown) emit dataChanged(index(row, COL_NAME), index(row, COL_ETA));
}

const Job* DownloadTableModel::job_at(int row) const {
    if (row < 0 || row >= rows_.size()) return nullptr;
    return manager_.job(rows_.at(row));
}

int DownloadTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int DownloadTableModel::columnCount(const QModelIndex&) const {
    return static_cast<int>(HEADERS().size());
}

QVariant DownloadTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < HEADERS().size())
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
        if (col == COL_PROGRESS) return QVariantList{job->progress, job->status};
        return {};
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
        if (col == COL_STATUS && job->error_message && !job->error_message->isEmpty()) return *job->error_message;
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
