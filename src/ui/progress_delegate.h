#pragma once

#include <QColor>
#include <QString>
#include <QStyledItemDelegate>

#include "core/job.h"

namespace tolv {

// The colour of a progress fill for a job status (a value no status has gets the accent).
QColor progress_colour(Status status);

// The Progress cell's text while a finished file is checked against its checksum.
inline const QString VERIFYING_TEXT = QStringLiteral("Verifying\u2026");

// Paints the Progress cell: a rounded track, a fill coloured by the job's status and the
// percent text on top ("Verifying…" while the file is being checked).
class ProgressDelegate final : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace tolv
