/*
 * Draws the Progress cell from the model's PROGRESS_ROLE value, a list read as percent, status
 * number and verifying flag. An index without that value gets the standard item painting. The
 * status picks the fill colour, and the verifying flag changes only the text, so the bar keeps its
 * length during a check.
 */
#include "ui/progress_delegate.h"

#include <algorithm>
#include <cmath>

#include <QPainter>

#include "core/helpers.h"
#include "core/job.h"
#include "ui/download_table_model.h"
#include "ui/theme.h"

namespace tolv {

// paint() casts a plain number to Status, so a value outside the enum can arrive here and has to
// fall through to the accent.
QColor progress_colour(Status status) {
    switch (status) {
        case Status::COMPLETED:
            return QColor(GREEN);
        case Status::PAUSED:
            return QColor(AMBER);
        case Status::QUEUED:
        case Status::SCHEDULED:
            return QColor(TEXT_DIM);
        case Status::FAILED:
        case Status::STOPPED:
            return QColor(RED);
        case Status::DOWNLOADING:
        case Status::MERGING:
            break;
    }
    return QColor(ACCENT);  // downloading, merging and anything else
}

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QVariant value = index.data(PROGRESS_ROLE);
    if (!value.isValid()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QVariantList pair = value.toList();
    double progress = pair.value(0).toDouble();
    // NaN fails every comparison, so clamp would pass it on into the fill width; it becomes 0
    // first.
    if (std::isnan(progress)) progress = 0.0;
    progress = std::clamp(progress, 0.0, 100.0);
    const Status status = pair.size() > 1 ? static_cast<Status>(pair[1].toInt()) : Status::DOWNLOADING;
    const bool verifying = pair.value(2).toBool();

    const QRectF cell(option.rect);
    const QRectF bar = cell.adjusted(8, 9, -8, -9);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(SURFACE_2));
    painter->drawRoundedRect(bar, 6, 6);
    if (progress > 0.0) {
        painter->setBrush(progress_colour(status));
        // A 200 pixel track at 25 percent gets a fill 50 pixels wide.
        painter->drawRoundedRect(QRectF(bar.left(), bar.top(), bar.width() * progress / 100.0, bar.height()), 6, 6);
    }
    painter->setPen(QColor(TEXT));
    painter->drawText(cell, Qt::AlignCenter,
                      verifying ? VERIFYING_TEXT : progress_label(progress, status == Status::COMPLETED));
    painter->restore();
}

}  // namespace tolv
