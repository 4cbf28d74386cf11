#include "engines/speed_window.h"

namespace tolv {

void SpeedWindow::restart(Clock::time_point now, qint64 bytes) {
    points_.clear();
    points_.push_back({now, bytes});
}

qint64 SpeedWindow::sample(Clock::time_point now, qint64 bytes) {
    if (points_.empty() || bytes < points_.back().bytes || now < points_.back().at) {
        restart(now, bytes);
    } else {
        points_.push_back({now, bytes});
    }
    // Keep the newest point at or before the window's start, so the window is covered whole.
    while (points_.size() > 2 && points_[1].at <= now - span_) points_.pop_front();
    const Point& from = points_.front();
    const double secs = std::chrono::duration<double>(now - from.at).count();
    if (secs <= 0.0) return 0;
    return static_cast<qint64>(static_cast<double>(bytes - from.bytes) / secs);
}

}  // namespace tolv
