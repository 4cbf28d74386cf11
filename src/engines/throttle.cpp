#include "engines/throttle.h"

#include <algorithm>
#include <thread>

namespace tolv {

namespace {
constexpr double MAX_WAIT_S = 0.5;
}

void Throttle::set_limit(qint64 bytes_per_second) {
    std::lock_guard g(lock_);
    limit_ = std::max<qint64>(0, bytes_per_second);
    credit_ = static_cast<double>(limit_);
    bucket_time_ = Clock::now();
    ++generation_;
}

std::chrono::microseconds Throttle::take(qint64 n, const std::function<bool()>& stopping) {
    if (limit_.load() <= 0) return std::chrono::microseconds{0};
    double limit;
    double deficit;
    quint64 generation;
    {
        std::lock_guard g(lock_);
        limit = static_cast<double>(limit_.load());
        generation = generation_.load();
        if (limit <= 0) return std::chrono::microseconds{0};
        const auto now = Clock::now();
        credit_ += std::chrono::duration<double>(now - bucket_time_).count() * limit;
        bucket_time_ = now;
        // Credit saved up while idle (a pause, a slow server) is capped at one second's worth,
        // so the limit holds after a pause too.
        credit_ = std::min(credit_, limit);
        credit_ -= static_cast<double>(n);
        deficit = -credit_;
    }
    std::chrono::microseconds slept{0};
    if (deficit <= 0) return slept;
    // The debt stays in the bucket and is paid by the time slept (credited at the next call),
    // so the connections together never pass the limit. A larger debt is waited off in steps.
    double left = deficit / limit;
    // A new limit drops the debt (set_limit refills the bucket): the wait ends at the next step.
    while (left > 0 && !(stopping && stopping()) && generation_.load() == generation) {
        const double step = std::min(MAX_WAIT_S, left);
        const auto us = std::chrono::microseconds(static_cast<qint64>(step * 1e6));
        std::this_thread::sleep_for(us);
        slept += us;
        left -= step;
    }
    return slept;
}

}  // namespace tolv
