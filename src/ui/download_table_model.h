#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QStringList>

#include "core/job.h"

namespace tolv {

class DownloadManager;

// Custom item roles of the download table.
inline constexpr int PROGRESS_ROLE = Qt::UserRole + 1;  // Progress column: [progress, status]
inline constexpr int JOBID_ROLE = Qt::UserRole + 2;     // every column: the job id

// The download list: one row per job that passes the category filter and the search text,
// newest first. Cells are formatted from the manager's live records on every call; the model
// keeps only the filter and the ids of its rows.
class DownloadTableModel final : public QAbstractTableModel {
    Q_OBJECT
  public:
    static constexpr int COL_NAME = 0;
    static constexpr int COL_SIZE = 1;
    static constexpr int COL_STATUS = 2;
    static constexpr int COL_PROGRESS = 3;
    static constexpr int COL_SPEED = 4;
    static constexpr int COL_ETA = 5;
    static constexpr int COL_ADDED = 6;
    static const QStringList& HEADERS();

    explicit DownloadTableModel(DownloadManager& manager, QObject* parent = nullptr);

    void set_category(const QString& category);
    void set_search(const QString& text);
    const QString& category() const { return category_; }
    const QString& search() const { return search_; }

    // The job shown in `row`, or nullptr (row out of range, or the job is gone).
    const Job* job_at(int row) const;
    // The row showing `job_id`, or -1. Constant time.
    int row_of(qint64 job_id) const { return row_index_.value(job_id, -1); }
    // The ids of the rows, top to bottom.
    const QList<qint64>& row_ids() const { return rows_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Recomputes the rows from the manager's jobs (a model reset).
    void _rebuild();

  private slots:
    void _on_job_updated(qint64 job_id);

  private:
    bool _passes(const Job& job) const;

    DownloadManager& manager_;
    QString category_;
    QString search_;
    QList<qint64> rows_;
    QHash<qint64, int> row_index_;  // id -> row, so a progress report finds its row at once
};

}  // namespace tolv
