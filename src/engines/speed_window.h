#pragma once

#include <chrono>
#include <deque>

#include <QtGlobal>

namespace tolv {

// The speed of a transfer over the last few seconds, from its running byte count. Bytes come in
// bursts (a throttled connection sleeps off its debt, a server sends in blocks), so the bytes of
// one short interval would show a transfer that moves as stalled; over the window it reads 0
// only when nothing has arrived for the whole of it.
class SpeedWindow {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds DEFAULT_SPAN{3000};

    explicit SpeedWindow(std::chrono::milliseconds span = DEFAULT_SPAN) : span_(span) {}

    // Starts over from `bytes` at `now`: the next speeds count only what arrives after it
    // (a resumed transfer, a new attempt). A window never started starts at its first sample.
    void restart(Clock::time_point now, qint64 bytes);

    // Takes the byte count at `now` and returns the speed in bytes per second over the window
    // (or since the start, while that is shorter). A count that went back starts the window over.
    qint64 sample(Clock::time_point now, qint64 bytes);

  private:
    struct Point {
        Clock::time_point at;
        qint64 bytes;
    };
    std::chrono::milliseconds span_;
    std::deque<Point> points_;
};

}  // namespace tolv
