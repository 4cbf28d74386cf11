/*
 * Pins down the pause, resume, stop and failure behaviour that engines inherit from their base
 * class. A scripted engine runs a function supplied by the test, mostly on the engine's own thread
 * through EngineRunner, which collects the signals for checking. Pause and stop are flags set from
 * the test's thread and seen by the work through wait_if_paused, which returns true to carry on
 * and false to quit.
 */
#include "engines/base.h"

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "engines/engine_runner.h"

using namespace tolv;
using namespace tolv::test;
using namespace std::chrono_literals;

namespace {

// An engine whose work is a test's function.
class ScriptedEngine : public BaseEngine {
  public:
    explicit ScriptedEngine(Job j, LaunchParams l = {}) : BaseEngine(std::move(j), std::move(l)) {}
    // Must be set before the engine starts, since _run reads it on the engine's thread. Left
    // empty, the base's own _run is used.
    std::function<void(ScriptedEngine&)> work;
    void emit_stopped() { emit sig_stopped(job_id); }
    void emit_done() { emit sig_done(job_id, QStringLiteral("/x")); }

  protected:
    void _run() override {
        if (work) {
            work(*this);
        } else {
            BaseEngine::_run();
        }
    }
};

Job some_job() {
    Job j;
    j.id = 9;
    j.url = QStringLiteral("http://example.com/f");
    return j;
}

}  // namespace

TEST(BaseEngine, StopWakesAPausedEngineAtOnce) {
    EngineRunner<ScriptedEngine> r(some_job());
    std::chrono::steady_clock::time_point woke;
    // woke is written on the engine's thread and read by the test only after wait has returned, so
    // the two accesses do not overlap.
    r.engine().work = [&](ScriptedEngine& e) {
        if (!e.wait_if_paused()) {
            woke = std::chrono::steady_clock::now();
            e.emit_stopped();
        }
    };
    // Pausing before the start makes sure the work finds the flag set and blocks, however the
    // threads are scheduled.
    r.engine().pause();
    EXPECT_TRUE(r.engine().is_paused());
    r.start();
    // Gives the engine time to reach the wait; that it is still running afterwards shows it is
    // blocked there.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(r.engine().isRunning());
    const auto t0 = std::chrono::steady_clock::now();
    r.engine().stop();
    ASSERT_TRUE(r.wait(2000));
    EXPECT_LT(woke - t0, 100ms);
    EXPECT_FALSE(r.engine().is_paused());  // stop clears the pause
    EXPECT_TRUE(r.engine().is_stopping());
    // Further stops, after the end, change nothing.
    r.engine().stop();
    r.engine().stop();
    const auto ev = r.events();
    EXPECT_EQ(ev.terminal, "stopped");
    EXPECT_EQ(ev.terminals, 1);
}

TEST(BaseEngine, ResumeLetsAWaiterContinueAndIsHarmlessWhenNotPaused) {
    EngineRunner<ScriptedEngine> r(some_job());
    // A resume with no pause before it must leave both flags clear, and must not let the later
    // pause slip through.
    r.engine().resume();
    EXPECT_FALSE(r.engine().is_paused());
    EXPECT_FALSE(r.engine().is_stopping());
    r.engine().work = [](ScriptedEngine& e) {
        if (e.wait_if_paused()) e.emit_done();
    };
    r.engine().pause();
    r.start();
    std::this_thread::sleep_for(150ms);
    // No terminal signal yet: the work is still held in the wait.
    EXPECT_EQ(r.events().terminals, 0);
    const auto t0 = std::chrono::steady_clock::now();
    r.engine().resume();
    ASSERT_TRUE(r.wait(2000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
    EXPECT_EQ(r.events().terminal, "done");
}

TEST(BaseEngine, WaitIfPausedReturnsAtOnceWhenNotPaused) {
    // This engine is never started; the calls run on the test's own thread, so a wait that blocked
    // would hang the test.
    ScriptedEngine e(some_job());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(e.wait_if_paused());
    e.stop();
    EXPECT_FALSE(e.wait_if_paused());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20ms);
}

// An exception leaving the work becomes one error signal whose detail is the error's type, a colon
// and its message, as in "OSError: disk full". Once a stop has been requested, the same exception
// is swallowed and no terminal signal is sent.
TEST(BaseEngine, FailureRule) {
    struct Case {
        const char* what;
        std::function<void(ScriptedEngine&)> work;  // null: the base's own _run
        bool stop_first;
        const char* expect;  // "" for no signal at all
    };
    const Case cases[] = {
        {"our refusal", [](ScriptedEngine&) { throw RuntimeError(std::string("no way")); }, false,
         "RuntimeError: no way"},
        {"a file-system failure", [](ScriptedEngine&) { throw TolvError("OSError", std::string("disk full")); }, false,
         "OSError: disk full"},
        {"the base's _run", nullptr, false, "RuntimeError: _run is not implemented by this engine"},
        {"a failure after stop",
         [](ScriptedEngine& e) {
             // The stop comes from inside the work, just before the throw, so the flag is already
             // set when the exception reaches the base.
             e.stop();
             throw RuntimeError(std::string("late"));
         },
         false, ""},
        {"stop before the run", [](ScriptedEngine&) { throw RuntimeError(std::string("x")); }, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRunner<ScriptedEngine> r(some_job());
        r.engine().work = c.work;
        if (c.stop_first) r.engine().stop();
        const auto ev = r.run(5000);
        // Tests the first character, so "" selects the branch that expects silence.
        if (*c.expect) {
            EXPECT_EQ(ev.terminal, "error");
            EXPECT_EQ(ev.detail, QString::fromUtf8(c.expect));
            EXPECT_EQ(ev.terminals, 1);
        } else {
            EXPECT_EQ(ev.terminals, 0);
            EXPECT_TRUE(ev.progress.empty());
        }
    }
}

TEST(BaseEngine, SharedFlagsReachTheOtherEngine) {
    ScriptedEngine wrapper(some_job()), inner(some_job());
    // After this call, a pause, resume or stop on the wrapper shows on the inner engine too.
    // Neither engine runs here, so only the flags are being checked.
    wrapper.share_flags_with(inner);
    wrapper.pause();
    EXPECT_TRUE(inner.is_paused());
    wrapper.resume();
    EXPECT_FALSE(inner.is_paused());
    wrapper.stop();
    EXPECT_TRUE(inner.is_stopping());
    EXPECT_FALSE(inner.wait_if_paused());
}
