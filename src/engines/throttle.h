#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include <QtGlobal>

namespace tolv {

// The token bucket of a download's speed limit, shared by all of its connections. Bytes are
// taken after they were written; a connection that overdraws the bucket sleeps off the debt.
class Throttle {
  public:
    // Bytes per second; 0 or less means no limit. The bucket starts with one second's worth.
    void set_limit(qint64 bytes_per_second);
    // May be called while connections take from the bucket: a wait under the old limit ends
    // within one step.
    qint64 limit() const { return limit_.load(); }

    // Takes `n` bytes from the bucket and waits as long as the limit requires, in steps of at
    // most 0.5 s, ending early when `stopping` answers true. Returns the time slept.
    std::chrono::microseconds take(qint64 n, const std::function<bool()>& stopping = {});

  private:
    using Clock = std::chrono::steady_clock;
    std::atomic<qint64> limit_{0};
    std::atomic<quint64> generation_{0};  // counts the limits set
    std::mutex lock_;
    double credit_ = 0.0;
    Clock::time_point bucket_time_ = Clock::now();
};

}  // namespace tolv
