#pragma once

#include <QVariantList>
#include <QWidget>

namespace tolv {

// The picture of a download's connections: one small cell per segment, filled from the bottom
// in proportion to its completion, or one plain bar when the download has no segments.
class SegmentGraph final : public QWidget {
    Q_OBJECT
  public:
    explicit SegmentGraph(QWidget* parent = nullptr);

    // Stores the segment records ({start, end, done} maps) and the progress shown without them.
    void update_data(const QVariantList& segments, double fallback_progress);

    const QVariantList& segments() const { return segments_; }
    double fallback_progress() const { return fallback_; }

    // At most this many cells side by side.
    static constexpr int MAX_COLUMNS = 8;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QVariantList segments_;
    double fallback_ = 0.0;
};

}  // namespace tolv
