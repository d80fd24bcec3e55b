#include "assistant/cron/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/simulated_clock.h"
#include "support/thread_refusal.h"

namespace agent::assistant::cron {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Polls `done` until it holds or the deadline passes.
template <class F>
bool WaitFor(F done, std::chrono::seconds deadline = 20s) {
  const auto end = Steady::now() + deadline;
  while (!done()) {
    if (Steady::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Activations run on threads of their own that may outlive a test body, so what they touch is
// shared rather than on the test's stack.
struct Shared {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::atomic<int> activations{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
};

// A scheduler on a simulated clock with the watch it shares; `waiters` counts the threads that
// wait on the clock while the scheduler runs (its own and the watch's). A test may make its
// threads refuse some.
struct SimulatedSchedule {
  agent::testing::SimulatedClock clock;
  agent::testing::ThreadRefusal threads;
  std::shared_ptr<ClockWatch> watch = std::make_shared<ClockWatch>(clock, threads);
  static constexpr std::size_t waiters = 2;
};

TEST(SchedulerTest, EachActivationIsItsOwnOverlappingTask) {
  auto shared = std::make_shared<Shared>();
  SimulatedSchedule sim;
  Scheduler scheduler(LoadZone("Asia/Shanghai"), sim.watch);
  ASSERT_TRUE(scheduler
                  .AddJob("*/1 * * * * *",
                          [shared] {
                            const int now = shared->running.fetch_add(1) + 1;
                            int seen = shared->most_running.load();
                            while (now > seen && !shared->most_running.compare_exchange_weak(seen, now)) {
                            }
                            std::unique_lock lock(shared->mutex);
                            shared->threads.insert(std::this_thread::get_id());
                            ++shared->activations;
                            shared->released_cv.wait(lock, [&] { return shared->released; });
                            shared->running.fetch_sub(1);
                          })
                  .has_value());
  scheduler.Start();

  // Every activation blocks until released, so a second one can only start beside the first.
  ASSERT_TRUE(sim.clock.Step(1s, sim.waiters));
  ASSERT_TRUE(WaitFor([&] { return shared->activations.load() >= 1; }));
  ASSERT_TRUE(sim.clock.Step(1s, sim.waiters));
  EXPECT_TRUE(WaitFor([&] { return shared->most_running.load() >= 2; }));
  {
    std::lock_guard lock(shared->mutex);
    shared->released = true;
  }
  shared->released_cv.notify_all();
  ASSERT_TRUE(sim.clock.Step(1s, sim.waiters));
  EXPECT_TRUE(WaitFor([&] { return shared->activations.load() >= 3; }));
  scheduler.Stop();

  std::lock_guard lock(shared->mutex);
  EXPECT_GE(shared->threads.size(), 2u);
  EXPECT_EQ(shared->threads.count(std::this_thread::get_id()), 0u);
}

TEST(SchedulerTest, NothingStartsAfterStopReturns) {
  auto shared = std::make_shared<Shared>();
  SimulatedSchedule sim;
  Scheduler scheduler(nullptr, sim.watch);
  ASSERT_TRUE(scheduler
                  .AddJob("* * * * * *",
                          [shared] {
                            if (shared->stopped.load()) ++shared->late;
                            ++shared->activations;
                          })
                  .has_value());
  scheduler.Start();
  ASSERT_TRUE(sim.clock.Step(1s, sim.waiters));
  ASSERT_TRUE(sim.clock.Step(1s, sim.waiters));
  ASSERT_TRUE(WaitFor([&] { return shared->activations.load() >= 2; }));
  scheduler.Stop();
  shared->stopped = true;
  EXPECT_EQ(sim.clock.Waiters(), 0u) << "the scheduler and the watch have ended";
  sim.clock.Advance(10s);
  // An activation started before Stop returned has reached its job by now; a later one never does.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(shared->late.load(), 0);
}

TEST(SchedulerTest, StopEndsAFarWaitAndWorksFromAJob) {
  {
    // Stop returns without the time moving: the wait for next year's activation ends at once.
    SimulatedSchedule sim;
    Scheduler scheduler(LoadZone("Asia/Shanghai"), sim.watch);
    ASSERT_TRUE(scheduler.AddJob("@yearly", [] {}).has_value());
    scheduler.Start();
    ASSERT_TRUE(sim.clock.AwaitIdle(sim.waiters));
    scheduler.Stop();
  }
  {
    // A rejected expression leaves an idle scheduler that runs, never activates, and stops.
    SimulatedSchedule sim;
    Scheduler scheduler(nullptr, sim.watch);
    EXPECT_FALSE(scheduler.AddJob("61 * * * * *", [] {}).has_value());
    scheduler.Start();
    scheduler.Stop();
  }
  {
    // A job that stops its own scheduler, as a cancel does.
    SimulatedSchedule sim;
    auto shared = std::make_shared<Shared>();
    auto scheduler = std::make_shared<Scheduler>(nullptr, sim.watch);
    scheduler->Start();
    ASSERT_TRUE(scheduler
                    ->AddJob("@every 1s",
                             [shared, weak = std::weak_ptr<Scheduler>(scheduler)] {
                               ++shared->activations;
                               if (auto self = weak.lock()) self->Stop();
                               shared->stopped = true;
                             })
                    .has_value());
    ASSERT_TRUE(sim.clock.AwaitIdle(sim.waiters));
    sim.clock.Advance(1s);  // the activation stops the scheduler: nothing waits on the clock after it
    EXPECT_TRUE(WaitFor([&] { return shared->stopped.load(); }));
    EXPECT_EQ(shared->activations.load(), 1);
  }
}

TEST(SchedulerTest, RefusedActivationsAreDroppedAndTheScheduleGoesOn) {
  agent::testing::LogCapture logs;
  SimulatedSchedule sim;
  auto& refusal = sim.threads;
  refusal.Refuse(2, "cron job");
  auto shared = std::make_shared<Shared>();
  Scheduler scheduler(nullptr, sim.watch);
  ASSERT_TRUE(scheduler.AddJob("* * * * * *", [shared] { ++shared->activations; }).has_value());
  scheduler.Start();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sim.clock.Step(1s, sim.waiters));
  EXPECT_EQ(refusal.Left(), 0);
  EXPECT_TRUE(WaitFor([&] { return shared->activations.load() >= 2; }));
  scheduler.Stop();
  EXPECT_EQ(logs.Count(spdlog::level::err, "Failed to start task cron job, error is "), 2u) << logs.Dump();
}

// A scheduler whose next activation is far off sleeps until it or a clock step comes: idle cron
// tasks cost nothing, however many there are. Only the watch wakes once a second, for all.
TEST(SchedulerTest, IdleSchedulersWaitForTheirActivationAndOnlyTheWatchWakesEverySecond) {
  constexpr std::size_t kSchedulers = 20;
  SimulatedSchedule sim;
  std::vector<std::unique_ptr<Scheduler>> schedulers;
  for (std::size_t i = 0; i < kSchedulers; ++i) {
    schedulers.push_back(std::make_unique<Scheduler>(nullptr, sim.watch));
    ASSERT_TRUE(schedulers.back()->AddJob("0 0 1 1 *", [] {}).has_value());
    schedulers.back()->Start();
  }
  for (int second = 0; second < 3; ++second) {
    ASSERT_TRUE(sim.clock.Step(1s, kSchedulers + 1));
    const auto ahead = sim.clock.DeadlinesAhead();
    ASSERT_EQ(ahead.size(), kSchedulers + 1);
    EXPECT_LE(ahead[0], 1s) << "the watch looks at the clock every second";
    EXPECT_GT(ahead[1], std::chrono::hours(24)) << "every scheduler waits for its activation, weeks ahead";
  }
  for (auto& scheduler : schedulers) scheduler->Stop();
}

// A wall clock set back does not hold a schedule back by the step: the watch wakes the
// scheduler, which counts its activations afresh from the new time.
TEST(SchedulerTest, AWallClockSetBackIsNoticedAtOnce) {
  auto shared = std::make_shared<Shared>();
  SimulatedSchedule sim;
  Scheduler scheduler(nullptr, sim.watch);
  ASSERT_TRUE(scheduler.AddJob("@every 1m", [shared] { ++shared->activations; }).has_value());
  scheduler.Start();
  ASSERT_TRUE(sim.clock.Step(30s, sim.waiters));
  sim.clock.StepWall(-std::chrono::hours(1));
  ASSERT_TRUE(sim.clock.Step(1s, sim.waiters));  // the watch sees the step
  EXPECT_EQ(shared->activations.load(), 0);
  ASSERT_TRUE(sim.clock.Step(60s, sim.waiters));
  // Left to itself the scheduler would notice the step only when its old wait ran out (30 s
  // after the step) and activate a minute after that.
  EXPECT_TRUE(WaitFor([&] { return shared->activations.load() == 1; }))
      << "a minute after the step was noticed, not " << shared->activations.load();
  scheduler.Stop();
}

// Without the clock watch (its thread refused) a scheduler looks at the clock itself and keeps
// its schedule.
TEST(SchedulerTest, ARefusedClockWatchLeavesTheScheduleRunning) {
  agent::testing::LogCapture logs;
  SimulatedSchedule sim;
  auto& refusal = sim.threads;
  refusal.Refuse(1, "cron clock watch");
  auto shared = std::make_shared<Shared>();
  Scheduler scheduler(nullptr, sim.watch);
  ASSERT_TRUE(scheduler.AddJob("* * * * * *", [shared] { ++shared->activations; }).has_value());
  scheduler.Start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sim.clock.Step(1s, 1));
  EXPECT_EQ(refusal.Left(), 0);
  EXPECT_TRUE(WaitFor([&] { return shared->activations.load() >= 2; }));
  scheduler.Stop();
}

}  // namespace
}  // namespace agent::assistant::cron
