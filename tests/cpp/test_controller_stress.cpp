// The controller under load: rounds of one real run polled by its controller
// while three threads pause, resume, stop, reset and wait at random. Every run
// must end, its result must be a whole run or a stopped one, and the state
// left behind must follow the run's ending. Bounded: a fixed number of short
// rounds, seeded.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "shared_circuits.h"
#include "kelvor/simulator.h"

using namespace kelvor;
using namespace kelvor_test;
using namespace std::chrono_literals;

namespace {

TEST(ControllerWaitUntilResumedFor, TimesOutWhilePausedAndWakesOnChange) {
    SimulationController c;
    EXPECT_TRUE(c.wait_until_resumed_for(0));  // Idle is not Paused
    c.set_state(SimulationState::Paused);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.wait_until_resumed_for(30));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
    for (const auto wake : {&SimulationController::request_resume,
                            &SimulationController::request_stop}) {
        c.set_state(SimulationState::Paused);
        auto waiter = std::async(std::launch::async, [&] { return c.wait_until_resumed_for(-1); });
        EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
        (c.*wake)();
        ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(waiter.get());
    }
}

constexpr double kTstop = 1e-2;
constexpr int kSteps = 10000;

TEST(ControllerStress, EveryRunEndsAndLeavesTheRightState) {
    const Circuit circuit = rc_circuit();
    Simulator sim(circuit, fixed_step(kTstop / kSteps, kTstop));
    SimulationController c;
    std::mt19937 seeds(20240613);
    int stopped_runs = 0;
    int whole_runs = 0;

    for (int round = 0; round < 25; ++round) {
        c.reset();
        std::mutex ending;  // orders resets against the run's last state change
        bool finished = false;
        bool reset_after_finish = false;

        auto run = std::async(std::launch::async, [&] {
            ControlledRunScope scope(&c);
            SimulationResult r = sim.run_transient(DataCallback(), SwitchEventCallback(), &c);
            std::lock_guard<std::mutex> lock(ending);
            scope.finish(r.final_status);
            finished = true;
            return r;
        });

        const auto window_end = std::chrono::steady_clock::now() + 5ms;
        std::vector<std::thread> helpers;
        for (int h = 0; h < 3; ++h) {
            helpers.emplace_back([&, seed = seeds()] {
                std::mt19937 rng(seed);
                while (std::chrono::steady_clock::now() < window_end) {
                    switch (rng() % 9) {
                        case 0:
                        case 1:
                            c.request_pause();
                            break;
                        case 2:
                        case 3:
                            c.request_resume();
                            break;
                        case 4:
                            c.request_stop();
                            break;
                        case 5: {
                            std::lock_guard<std::mutex> lock(ending);
                            c.reset();
                            reset_after_finish = finished;
                            break;
                        }
                        default:
                            c.wait_for_state(static_cast<SimulationState>(rng() % 6),
                                             static_cast<int32_t>(rng() % 3));
                            break;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
                }
            });
        }
        for (std::thread& t : helpers) {
            t.join();
        }

        // Whatever the helpers left, the run must come to an end: a paused or
        // running one is stopped, an idle one (reset during the run) runs out.
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (run.wait_for(1ms) != std::future_status::ready &&
               std::chrono::steady_clock::now() < give_up) {
            c.request_resume();
            c.request_stop();
        }
        ASSERT_EQ(run.wait_for(0ms), std::future_status::ready) << "round " << round;
        const SimulationResult r = run.get();

        ASSERT_EQ(r.final_status, SolverStatus::Success) << "round " << round;
        EXPECT_EQ(r.num_points(), static_cast<size_t>(r.total_steps) + 1);
        if (r.error_message.empty()) {
            ++whole_runs;
            EXPECT_EQ(r.total_steps, kSteps) << "round " << round;
            EXPECT_EQ(r.time.back(), kTstop);
        } else {
            ++stopped_runs;
            EXPECT_EQ(r.error_message, "Simulation stopped by user") << "round " << round;
            EXPECT_LE(r.total_steps, kSteps);
        }
        EXPECT_EQ(c.state(), reset_after_finish ? SimulationState::Idle
                                                : SimulationState::Completed)
            << "round " << round;
    }
    // The rounds exercised both endings.
    EXPECT_GT(stopped_runs, 0);
    EXPECT_GT(whole_runs, 0);
}

}  // namespace
