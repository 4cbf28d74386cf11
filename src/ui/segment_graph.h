#pragma once

#include <vector>

#include <QWidget>

#include "core/segment.h"

namespace tolv {

// The picture of a download's connections: one small cell per segment, filled from the bottom
// in proportion to its completion, or one plain bar when the download has no segments.
class SegmentGraph final : public QWidget {
    Q_OBJECT
  public:
    explicit SegmentGraph(QWidget* parent = nullptr);

    // Stores the segment table and the progress shown without one.
    void update_data(const std::vector<Segment>& segments, double fallback_progress);

    const std::vector<Segment>& segments() const { return segments_; }
    double fallback_progress() const { return fallback_; }

    // At most this many cells side by side.
    static constexpr int MAX_COLUMNS = 8;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<Segment> segments_;
    double fallback_ = 0.0;
};

}  // namespace tolv
