/*
 * Paints a download's segments as a grid of cells, or one bar when there are none. update_data()
 * keeps its own copy of the table and schedules a repaint; paintEvent() works from that copy
 * alone, so the picture changes only when new data is handed in.
 */
#include "ui/segment_graph.h"

#include <algorithm>
#include <cmath>

#include <QPainter>

#include "ui/theme.h"

namespace tolv {

SegmentGraph::SegmentGraph(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(96);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void SegmentGraph::update_data(const std::vector<Segment>& segments, double fallback_progress) {
    segments_ = segments;
    fallback_ = std::isnan(fallback_progress) ? 0.0 : fallback_progress;
    update();
}

void SegmentGraph::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillRect(rect(), QColor(BG));
    p.setPen(Qt::NoPen);

    const QRectF area = QRectF(rect()).adjusted(10, 10, -10, -10);

    if (segments_.empty()) {
        const QRectF track(area.left(), area.center().y() - 9, area.width(), 18);
        p.setBrush(QColor(SURFACE_2));
        p.drawRoundedRect(track, 5, 5);
        const double pct = std::clamp(fallback_, 0.0, 100.0);
        p.setBrush(QColor(ACCENT));
        p.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * pct / 100.0, track.height()), 5, 5);
        return;
    }

    const int n = static_cast<int>(segments_.size());
    const int columns = std::min(n, MAX_COLUMNS);
    // Rounds up so a part-filled last row counts: 10 segments give 8 columns and (10 + 7) / 8 = 2
    // rows.
    const int rows = (n + columns - 1) / columns;
    const double gap = 6.0;
    const double cell_w = (area.width() - gap * (columns - 1)) / columns;
    const double cell_h = (area.height() - gap * (rows - 1)) / rows;

    for (int i = 0; i < n; ++i) {
        const Segment& seg = segments_[static_cast<size_t>(i)];
        // A size of at least 1 keeps the division below from dividing by zero, and the clamp keeps
        // the fill inside its cell.
        const qint64 size = std::max<qint64>(1, seg.size());
        const qint64 done = std::clamp<qint64>(seg.done, 0, size);
        const double fraction = static_cast<double>(done) / static_cast<double>(size);

        const int row = i / columns;
        const int col = i % columns;
        const QRectF cell(area.left() + col * (cell_w + gap), area.top() + row * (cell_h + gap), cell_w, cell_h);
        p.setBrush(QColor(SURFACE_2));
        p.drawRoundedRect(cell, 4, 4);
        p.setBrush(QColor(fraction >= 1.0 ? GREEN : ACCENT));
        // The fill hangs from a lowered top edge: at 0.25 a 40 pixel cell starts it 30 pixels down
        // and makes it 10 high.
        p.drawRoundedRect(QRectF(cell.left(), cell.top() + cell_h * (1.0 - fraction), cell_w, cell_h * fraction), 4, 4);
    }
}

}  // namespace tolv
