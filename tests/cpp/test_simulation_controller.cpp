/*
 * Checks the SimulationController state machine and ControlledRunScope from one thread and from
 * two. The single-thread tests set each state directly and check the request_* transitions, the
 * query methods, reset and the run-scope rule. The blocking tests start wait_for_state,
 * wait_until_resumed or check_and_handle_pause on a second thread through Blocked, then change the
 * state from the test thread. They read "still blocked" from a short done_within window and
 * "woken" from a 5 s one. FakeRun copies the polling loop a run uses, so a full pause, resume and
 * stop sequence can be driven across threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvor/simulation_controller.h"

using namespace kelvor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Every state, in one list: the table-driven tests loop over it so each transition and query is
// checked from each starting state.
constexpr SimulationState kAllStates[] = {
    SimulationState::Idle,      SimulationState::Running,   SimulationState::Paused,
    SimulationState::Stopping,  SimulationState::Completed, SimulationState::Error,
};

// Runs a blocking call on a second thread. The destructor forces the
// controller into `release` before joining, so a failed expectation cannot
// leave the test binary hanging on a blocked thread.
template <typename R>
class Blocked {
public:
    // The packaged_task carries the call's return value, or its exception, out through result_.
    // The thread starts at once, so the call may already be blocked when the constructor returns.
    Blocked(SimulationController& c, SimulationState release, std::function<R()> call)
        : c_(c), release_(release) {
        std::packaged_task<R()> task(std::move(call));
        // The future has to be taken before the task is moved into the thread, because the
        // moved-from task can no longer give it.
        result_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    // If the call has not finished, the controller is set to release_ so the waiter wakes and
    // join() can return even after a failed ASSERT. After get(), result_ is no longer valid and
    // nothing is forced, but tests call get() only once done_within has returned true.
    ~Blocked() {
        if (result_.valid() && result_.wait_for(0s) != std::future_status::ready) {
            c_.set_state(release_);
        }
        thread_.join();
    }
    // Tests pass 10 to 30 ms to show that a call is still blocked and 5 s to give a woken call
    // time to return.
    bool done_within(std::chrono::milliseconds d) {
        return result_.wait_for(d) == std::future_status::ready;
    }
    // Can be read only once: it empties result_ and rethrows any exception the call threw.
    R get() { return result_.get(); }

private:
    // Held by reference, so the controller must outlive this object; each test declares it in an
    // enclosing scope.
    SimulationController& c_;
    SimulationState release_;
    std::future<R> result_;
    std::thread thread_;
};

// What a transient run does at the top of each pass, driven by a controller.
struct FakeRun {
    // Atomic because the test thread reads the count while the runner thread increments it.
    std::atomic<int> steps{0};
    // Stays empty unless the loop leaves before max_steps.
    std::string message;

    // With a controller, each pass checks for a stop before, during and after any pause, so a stop
    // that arrives while paused ends the run without another step. With a null controller, it
    // simply runs max_steps passes.
    void run(SimulationController* c, int max_steps) {
        // Per the run-scope test, constructing the scope moves an Idle controller to Running, and
        // a controller left in any other state is not touched.
        ControlledRunScope scope(c);
        while (steps < max_steps) {
            if (c) {
                if (c->should_stop()) break;
                // The inner stop check lets a stop issued during the pause break out instead of
                // waiting again.
                while (c->should_pause()) {
                    if (c->should_stop()) break;
                    c->wait_until_resumed();
                }
                // A pause ended by request_stop leaves the state Stopping; this break keeps that
                // pass from being counted.
                if (c->should_stop()) break;
            }
            ++steps;
            // The 1 ms sleep keeps the count growing slowly enough for the pause test to see it
            // hold still.
            std::this_thread::sleep_for(1ms);
        }
        // For example, a controller left Completed stops the first pass, so steps stays 0 < 10 and
        // the message is set.
        if (steps < max_steps) message = "Simulation stopped by user";
        // Finishing with Success after a stop still gives Completed, as the Stopping row of
        // AppliesTheRunStateRule expects.
        scope.finish(SolverStatus::Success);
    }
};

}  // namespace

TEST(SimulationController, NewControllerIsIdle) {
    SimulationController c;
    EXPECT_EQ(c.state(), SimulationState::Idle);
    EXPECT_TRUE(c.is_idle());
    EXPECT_FALSE(c.should_stop());
    EXPECT_FALSE(c.should_pause());
}

// Each op is applied from each of the six states. The expected state is the listed target when the
// start matches a "from", otherwise the start itself. For example, request_stop from Paused gives
// Stopping, while from Idle it leaves Idle.
TEST(SimulationController, TransitionTable) {
    struct Case {
        const char* op;
        std::function<void(SimulationController&)> apply;
        std::vector<std::pair<SimulationState, SimulationState>> changes;  // from -> to
    };
    using S = SimulationState;
    const std::vector<Case> cases = {
        {"request_pause", [](SimulationController& c) { c.request_pause(); },
         {{S::Running, S::Paused}}},
        {"request_resume", [](SimulationController& c) { c.request_resume(); },
         {{S::Paused, S::Running}}},
        {"request_stop", [](SimulationController& c) { c.request_stop(); },
         {{S::Running, S::Stopping}, {S::Paused, S::Stopping}}},
    };
    for (const auto& tc : cases) {
        for (S from : kAllStates) {
            SimulationController c;
            c.set_state(from);
            S expected = from;
            // Only one pair per op can match, since no op lists the same "from" twice.
            for (auto [f, t] : tc.changes) {
                if (f == from) expected = t;
            }
            tc.apply(c);
            EXPECT_EQ(c.state(), expected)
                << tc.op << " from " << static_cast<int>(from);
        }
    }
    // reset returns to Idle from every state, and set_state then accepts every state in turn, with
    // no transition rule applied.
    for (S from : kAllStates) {
        SimulationController c;
        c.set_state(from);
        c.reset();
        EXPECT_EQ(c.state(), S::Idle);
        for (S to : kAllStates) {
            c.set_state(to);
            EXPECT_EQ(c.state(), to);
        }
    }
}

// One fresh controller per state, so no query depends on an earlier change.
TEST(SimulationController, QueriesForEveryState) {
    for (SimulationState s : kAllStates) {
        SimulationController c;
        c.set_state(s);
        EXPECT_EQ(c.is_idle(), s == SimulationState::Idle);
        EXPECT_EQ(c.is_running(), s == SimulationState::Running);
        EXPECT_EQ(c.is_paused(), s == SimulationState::Paused);
        EXPECT_EQ(c.is_stopping(), s == SimulationState::Stopping);
        EXPECT_EQ(c.is_completed(), s == SimulationState::Completed);
        EXPECT_EQ(c.is_error(), s == SimulationState::Error);
        // Completed and Error count as "stop" here too, which is why a run on a finished
        // controller does no steps.
        EXPECT_EQ(c.should_stop(), s == SimulationState::Stopping ||
                                       s == SimulationState::Completed ||
                                       s == SimulationState::Error);
        EXPECT_EQ(c.should_pause(), s == SimulationState::Paused);
        // Only Stopping ends a run here; Completed and Error let it go on.
        if (s != SimulationState::Paused) {
            // Paused is skipped because the call would block. In every other state it returns at
            // once, and it returns false only for Stopping.
            EXPECT_EQ(c.check_and_handle_pause(), s != SimulationState::Stopping);
        }
    }
}

// An unreachable target with a 50 ms limit returns false no sooner than 50 ms later. A target
// already reached returns true at once, both with -1 (no limit) and with 0. A 0 limit on another
// state returns false without waiting.
TEST(SimulationController, WaitForStateDeadlines) {
    SimulationController c;
    c.request_pause();  // ignored while Idle
    EXPECT_TRUE(c.is_idle());

    auto t0 = Clock::now();
    EXPECT_FALSE(c.wait_for_state(SimulationState::Paused, 50));
    auto waited = Clock::now() - t0;
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 5s);

    t0 = Clock::now();
    EXPECT_TRUE(c.wait_for_state(SimulationState::Idle, -1));
    EXPECT_TRUE(c.wait_for_state(SimulationState::Idle, 0));
    EXPECT_FALSE(c.wait_for_state(SimulationState::Completed, 0));
    EXPECT_LT(Clock::now() - t0, 1s);
}

// Three waits on one controller in sequence: the state each block leaves is where the next one
// starts (Running, then Completed).
TEST(SimulationController, WaitForStateWakesOnChange) {
    SimulationController c;
    {
        // Bounded wait that the change ends well before its deadline.
        Blocked<bool> w(c, SimulationState::Running,
                        [&] { return c.wait_for_state(SimulationState::Running, 10000); });
        EXPECT_FALSE(w.done_within(30ms));
        auto t0 = Clock::now();
        // Set while the waiter is blocked; the upper bound on the elapsed time shows the waiter
        // wakes on the change rather than at its 10 s deadline.
        c.set_state(SimulationState::Running);
        ASSERT_TRUE(w.done_within(5s));
        EXPECT_TRUE(w.get());
        EXPECT_LT(Clock::now() - t0, 5s);
    }
    {
        // Unbounded wait: other changes do not end it, the target does.
        Blocked<bool> w(c, SimulationState::Completed,
                        [&] { return c.wait_for_state(SimulationState::Completed, -1); });
        // From Running these go to Paused and back to Running, two changes that do not match
        // Completed.
        c.request_pause();
        c.request_resume();
        EXPECT_FALSE(w.done_within(30ms));
        c.set_state(SimulationState::Completed);
        ASSERT_TRUE(w.done_within(5s));
        EXPECT_TRUE(w.get());
    }
    {
        Blocked<bool> w(c, SimulationState::Idle,
                        [&] { return c.wait_for_state(SimulationState::Idle, -1); });
        EXPECT_FALSE(w.done_within(20ms));
        // reset from Completed wakes a waiter on Idle just as set_state does.
        c.reset();  // from Completed
        ASSERT_TRUE(w.done_within(5s));
        EXPECT_TRUE(w.get());
    }
}

// The waiter is run twice: once woken by request_resume and once by request_stop. It returns the
// state it saw after waking, which is Running or Stopping.
TEST(SimulationController, WaitUntilResumedBlocksWhilePaused) {
    for (bool by_stop : {false, true}) {
        SimulationController c;
        c.set_state(SimulationState::Running);
        c.request_pause();
        // Running is the release state, so the destructor can always free a wait that a failed
        // check left blocked.
        Blocked<int> w(c, SimulationState::Running, [&] {
            c.wait_until_resumed();
            return static_cast<int>(c.state());
        });
        EXPECT_FALSE(w.done_within(30ms));
        c.request_pause();  // already Paused: no change, still blocked
        EXPECT_FALSE(w.done_within(10ms));
        if (by_stop) {
            c.request_stop();
        } else {
            c.request_resume();
        }
        ASSERT_TRUE(w.done_within(5s));
        EXPECT_EQ(w.get(), static_cast<int>(by_stop ? SimulationState::Stopping
                                                    : SimulationState::Running));
    }
    SimulationController idle;
    // Not Paused, so this returns at once; a blocking call here would hang the test itself.
    idle.wait_until_resumed();  // not Paused: returns at once
}

// Blocked while Paused; it returns true when the pause ends in a resume and false when it ends in
// a stop.
TEST(SimulationController, CheckAndHandlePauseBlocksUntilResumeOrStop) {
    for (bool by_stop : {false, true}) {
        SimulationController c;
        c.set_state(SimulationState::Paused);
        Blocked<bool> w(c, SimulationState::Running, [&] { return c.check_and_handle_pause(); });
        EXPECT_FALSE(w.done_within(30ms));
        if (by_stop) {
            c.request_stop();
        } else {
            c.request_resume();
        }
        ASSERT_TRUE(w.done_within(5s));
        EXPECT_EQ(w.get(), !by_stop);
    }
}

// The rule, as the table shows: a scope opened on Idle sets Running, then finish gives Completed
// for Success and Error for any other status. A scope opened on a state other than Idle leaves it
// as it is, and finishing with Success gives Completed.
TEST(ControlledRunScope, AppliesTheRunStateRule) {
    using S = SimulationState;
    struct Case {
        S before;
        SolverStatus status;
        S during;
        S after;
    };
    const Case cases[] = {
        {S::Idle, SolverStatus::Success, S::Running, S::Completed},
        {S::Idle, SolverStatus::SingularMatrix, S::Running, S::Error},
        {S::Idle, SolverStatus::MaxIterationsReached, S::Running, S::Error},
        // Not Idle: left as it is, so the run ends as stopped, then Completed.
        {S::Completed, SolverStatus::Success, S::Completed, S::Completed},
        {S::Error, SolverStatus::Success, S::Error, S::Completed},
        {S::Stopping, SolverStatus::Success, S::Stopping, S::Completed},
    };
    for (const auto& tc : cases) {
        SimulationController c;
        c.set_state(tc.before);
        {
            ControlledRunScope scope(&c);
            EXPECT_EQ(c.state(), tc.during);
            scope.finish(tc.status);
            EXPECT_EQ(c.state(), tc.after);
        }
        // Checked after the scope has closed, to show the destructor does not undo a state set by
        // finish.
        EXPECT_EQ(c.state(), tc.after);  // the destructor leaves a finished run alone
    }

    // A scope left by an exception, without finish, sets Error during unwinding, so the catch
    // block already sees it.
    SimulationController c;
    try {
        ControlledRunScope scope(&c);
        EXPECT_TRUE(c.is_running());
        throw std::runtime_error("callback failed");
    } catch (const std::runtime_error&) {
        EXPECT_TRUE(c.is_error());  // already Error when the exception is seen
    }

    // A null controller is accepted, and finish on it changes nothing.
    ControlledRunScope none(nullptr);  // no controller: nothing to do
    none.finish(SolverStatus::NumericalError);
}

// The waiter starts before the scope exists, and neither Running nor the wait so far releases it;
// only finish(Success), which gives Completed, does.
TEST(ControlledRunScope, WaitersSeeCompletion) {
    SimulationController c;
    Blocked<bool> w(c, SimulationState::Completed,
                    [&] { return c.wait_for_state(SimulationState::Completed, -1); });
    {
        ControlledRunScope scope(&c);
        EXPECT_FALSE(w.done_within(10ms));
        scope.finish(SolverStatus::Success);
    }
    ASSERT_TRUE(w.done_within(5s));
    EXPECT_TRUE(w.get());
}

// A full pause, resume and stop cycle against FakeRun on a second thread.
TEST(SimulationController, PollingRunFromSecondThread) {
    SimulationController c;
    FakeRun run;
    // One million steps, so the run does not end by itself during the test; only the stop below
    // ends it.
    std::thread runner([&] { run.run(&c, 1000000); });
    // If an ASSERT returns early, this forces Stopping and joins. A std::thread destroyed while
    // still joinable would call std::terminate.
    struct Joiner {
        SimulationController& c;
        std::thread& t;
        ~Joiner() {
            c.set_state(SimulationState::Stopping);
            t.join();
        }
    } joiner{c, runner};

    // The runner's scope moves Idle to Running; waiting for that avoids pausing a controller that
    // request_pause would still ignore.
    ASSERT_TRUE(c.wait_for_state(SimulationState::Running, 5000));
    while (run.steps < 3) std::this_thread::sleep_for(1ms);

    // Pause holds the run at its next pass.
    c.request_pause();
    EXPECT_TRUE(c.is_paused());
    // 20 ms gives the runner time to reach its pause check before the count is sampled; a further
    // 50 ms must add no steps.
    std::this_thread::sleep_for(20ms);
    const int held = run.steps;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(run.steps, held);

    // Resume lets it go on.
    c.request_resume();
    const auto t0 = Clock::now();
    while (run.steps <= held + 2 && Clock::now() - t0 < 5s) std::this_thread::sleep_for(1ms);
    EXPECT_GT(run.steps, held + 2);

    // Stop while paused ends it as stopped; waiters see Completed.
    c.request_pause();
    // A stop while paused gives Stopping, the runner leaves its pause loop, and finish(Success)
    // then gives Completed.
    c.request_stop();
    EXPECT_TRUE(c.wait_for_state(SimulationState::Completed, 5000));
    EXPECT_EQ(run.message, "Simulation stopped by user");
    EXPECT_LT(run.steps, 1000000);
}

// A controller left in Completed or Error makes should_stop true at the first pass, so the run
// does no steps yet ends as Completed. After reset, the same controller runs all 10 steps with no
// stop message.
TEST(SimulationController, FinishedControllerStopsNextRunAtOnce) {
    for (SimulationState left : {SimulationState::Completed, SimulationState::Error}) {
        SimulationController c;
        c.set_state(left);
        FakeRun run;
        run.run(&c, 10);
        EXPECT_EQ(run.steps, 0);
        EXPECT_EQ(run.message, "Simulation stopped by user");
        EXPECT_TRUE(c.is_completed());

        c.reset();
        FakeRun again;
        again.run(&c, 10);
        EXPECT_EQ(again.steps, 10);
        EXPECT_EQ(again.message, "");
        EXPECT_TRUE(c.is_completed());
    }
}
