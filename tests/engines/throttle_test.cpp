#include "engines/throttle.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engines/http_engine.h"
#include "support/test_jobs.h"

using namespace tolv;
using namespace tolv::test;
using namespace std::chrono_literals;

TEST(Throttle, NeverWaitsWithoutALimitAndHoldsOne) {
    Throttle free_bucket;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(free_bucket.take(CHUNK).count(), 0);

    const qint64 limit = 2 * 1048576;
    Throttle t;
    t.set_limit(limit);
    // The first second's worth passes at once; after that, time follows the bytes.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(t.take(CHUNK).count(), 0) << i;
    std::chrono::microseconds longest{0};
    for (int i = 0; i < 12; ++i) longest = std::max(longest, t.take(CHUNK));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double expected = (20.0 * CHUNK - limit) / limit;  // 1.5 s
    EXPECT_GT(elapsed, expected * 0.95);
    EXPECT_LT(elapsed, expected * 1.15);
    EXPECT_LE(longest, 500ms);
}

TEST(Throttle, ConnectionsShareOneBucketAndAStopEndsTheWait) {
    const qint64 limit = 1048576;
    Throttle t;
    t.set_limit(limit);
    // Four threads together take 3 s worth; the first second's worth is free, so ~2 s in all.
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&t] {
            for (int i = 0; i < 3; ++i) t.take(limit / 4);
        });
    for (auto& th : threads) th.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(elapsed, 1.9);
    EXPECT_LT(elapsed, 2.4);

    // A debt of ten seconds is left within one step once the stop flag rises.
    std::atomic<bool> stop{false};
    std::thread raiser([&stop] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    const auto s0 = std::chrono::steady_clock::now();
    t.take(10 * limit, [&stop] { return stop.load(); });
    raiser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - s0, 800ms);
}

TEST(Throttle, TheEngineTakesItsLimitFromTheJob) {
    HttpEngine e(http_job("u", "/tmp", 1), LaunchParams{.speed_limit_bps = 1048576});
    EXPECT_EQ(e.speed_limit(), 1048576);
    // One second's worth is free, the next chunk has to wait.
    EXPECT_EQ(e._throttle(1048576).count(), 0);
    EXPECT_GT(e._throttle(CHUNK), 200ms);
}

TEST(Throttle, ANewLimitEndsAWaitUnderTheOldOneWithinAStep) {
    for (const qint64 next : {qint64(0), qint64(10'000'000)}) {
        SCOPED_TRACE(next);
        Throttle t;
        t.set_limit(10'000);
        t.take(10'000);  // the free second's worth
        std::thread changer([&t, next] {
            std::this_thread::sleep_for(200ms);
            t.set_limit(next);
        });
        const auto t0 = std::chrono::steady_clock::now();
        t.take(50'000);  // five seconds of debt under the old limit
        const auto waited = std::chrono::steady_clock::now() - t0;
        changer.join();
        EXPECT_LT(waited, 800ms);
        EXPECT_EQ(t.limit(), next);
        EXPECT_EQ(t.take(1000).count(), 0);  // the new limit starts with its own free second
    }
}
