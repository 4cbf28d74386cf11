#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QStringList>

#include "core/job.h"

namespace tolv {

class DownloadManager;

// Custom item roles of the download table.
// Progress column: [progress, status (a Status as int)], with a third entry true while the
// finished file is being checked against its checksum.
inline constexpr int PROGRESS_ROLE = Qt::UserRole + 1;
inline constexpr int JOBID_ROLE = Qt::UserRole + 2;     // every column: the job id

// The download list: one row per job that passes the category filter and the search text,
// newest first. Cells are formatted from the manager's live records on every call; the model
// keeps only the filter and the ids of its rows.
//
// Rows follow the manager piecemeal: a job added, removed, or moved into or out of the filter
// inserts or removes its one row, so the view keeps its selection and scroll position. Progress
// reports are gathered and announced once per turn of the event loop, as dataChanged over each
// run of contiguous rows. Only a new category or search text resets the model.
class DownloadTableModel final : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column : int { COL_NAME, COL_SIZE, COL_STATUS, COL_PROGRESS, COL_SPEED, COL_ETA, COL_ADDED, COL_COUNT };
    // The last column a live update can change; Added is fixed at creation.
    static constexpr int COL_LAST_LIVE = COL_ETA;
    static const QStringList& HEADERS();
    // The widest texts a column's cells can show (empty for Name and Progress, which take their
    // width from the window): the view sizes its columns by these instead of by measuring rows.
    static QStringList widest_texts(int column);

    explicit DownloadTableModel(DownloadManager& manager, QObject* parent = nullptr);

    void set_category(const QString& category);
    void set_search(const QString& text);
    const QString& category() const { return category_; }
    const QString& search() const { return search_; }

    // The job shown in `row`, or nullptr (row out of range, or the job is gone).
    const Job* job_at(int row) const;
    // The row showing `job_id`, or -1 (a binary search of the id-ordered rows).
    int row_of(qint64 job_id) const;
    // The ids of the rows, top to bottom.
    const QList<qint64>& row_ids() const { return rows_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Recomputes the rows from the manager's jobs (a model reset).
    void _rebuild();
    // Announces the rows changed since the last call: one dataChanged per run of contiguous
    // rows, Name through Time Left. Runs by itself once per turn of the event loop.
    void _flush_changes();

  private slots:
    void _on_job_added(qint64 job_id);
    void _on_job_updated(qint64 job_id);
    void _on_job_removed(qint64 job_id);

  private:
    bool _passes(const Job& job) const;
    void _insert_row(qint64 job_id);
    void _remove_row(int row);

    DownloadManager& manager_;
    QString category_;
    QString search_;
    QList<qint64> rows_;     // ids in descending order: the newest job on top
    QList<qint64> changed_;  // ids reported since the last flush, in arrival order
    bool flush_pending_ = false;
};

}  // namespace tolv
