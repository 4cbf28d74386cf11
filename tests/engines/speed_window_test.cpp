#include "engines/speed_window.h"

#include <vector>

#include <gtest/gtest.h>

using namespace tolv;
using namespace std::chrono_literals;

TEST(SpeedWindow, SpeedOverTheLastSecondsOfSamples) {
    struct Step {
        int at_ms;
        qint64 bytes;
        qint64 speed;  // expected after the sample
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a steady transfer", {{500, 500, 1000}, {1000, 1000, 1000}, {3000, 3000, 1000}, {6000, 6000, 1000}}},
        // Bytes in bursts with empty half-seconds between them never read as 0 ...
        {"bursts", {{500, 2000, 4000}, {1000, 2000, 2000}, {1500, 2000, 1333}, {2000, 6000, 3000}, {2500, 6000, 2400}}},
        // ... until nothing has come for the whole window; the window is the last 3 s.
        {"a stall", {{500, 1000, 2000}, {1000, 1000, 1000}, {3500, 1000, 0}, {4000, 1000, 0}, {4500, 4000, 857}}},
        {"old bytes leave the window", {{1000, 9000, 9000}, {2000, 9000, 4500}, {3000, 9000, 3000}, {4000, 9300, 100}}},
        // A count that goes back (a new stream) starts over rather than giving a negative speed.
        {"a count that goes back", {{1000, 5000, 5000}, {2000, 100, 0}, {3000, 600, 500}}},
        {"the same instant twice", {{0, 0, 0}, {0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto t0 = SpeedWindow::Clock::time_point{} + 1h;
        SpeedWindow w;
        w.restart(t0, 0);
        for (const Step& s : c.steps)
            EXPECT_EQ(w.sample(t0 + std::chrono::milliseconds(s.at_ms), s.bytes), s.speed) << "at " << s.at_ms;
    }
}

TEST(SpeedWindow, RestartCountsOnlyWhatArrivesAfterIt) {
    const auto t0 = SpeedWindow::Clock::time_point{} + 1h;
    SpeedWindow w;
    w.restart(t0, 0);
    EXPECT_EQ(w.sample(t0 + 1s, 8000), 8000);
    w.restart(t0 + 10s, 8000);  // resumed after a pause: the pause is not averaged in
    EXPECT_EQ(w.sample(t0 + 10500ms, 8500), 1000);
    SpeedWindow fresh;  // never started: the first sample only sets the start
    EXPECT_EQ(fresh.sample(t0, 4000), 0);
    EXPECT_EQ(fresh.sample(t0 + 2s, 8000), 2000);
}
