#include "assistant/cron/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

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

TEST(SchedulerTest, EachActivationIsItsOwnOverlappingTask) {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::atomic<int> activations{0};

  Scheduler scheduler(LoadZone("Asia/Shanghai"));
  ASSERT_TRUE(scheduler
                  .AddJob("*/1 * * * * *",
                          [&] {
                            const int now = running.fetch_add(1) + 1;
                            int seen = most_running.load();
                            while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
                            }
                            std::unique_lock lock(mutex);
                            threads.insert(std::this_thread::get_id());
                            ++activations;
                            released_cv.wait(lock, [&] { return released; });
                            running.fetch_sub(1);
                          })
                  .has_value());
  scheduler.Start();

  // Every activation blocks until released, so a second one can only start beside the first.
  EXPECT_TRUE(WaitFor([&] { return most_running.load() >= 2; }));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  EXPECT_TRUE(WaitFor([&] { return activations.load() >= 3; }));
  scheduler.Stop();
  EXPECT_TRUE(WaitFor([&] { return running.load() == 0; }));

  std::lock_guard lock(mutex);
  EXPECT_GE(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SchedulerTest, NothingStartsAfterStopReturns) {
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  std::atomic<int> activations{0};
  Scheduler scheduler(nullptr);
  ASSERT_TRUE(scheduler
                  .AddJob("* * * * * *",
                          [&] {
                            if (stopped.load()) ++late;
                            ++activations;
                          })
                  .has_value());
  scheduler.Start();
  ASSERT_TRUE(WaitFor([&] { return activations.load() >= 2; }));
  scheduler.Stop();
  stopped = true;
  // Longer than one period: an activation that slipped past Stop would have started by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(late.load(), 0);
}

TEST(SchedulerTest, StopEndsAFarWaitPromptlyAndWorksFromAJob) {
  {
    Scheduler scheduler(LoadZone("Asia/Shanghai"));
    ASSERT_TRUE(scheduler.AddJob("@yearly", [] {}).has_value());
    scheduler.Start();
    const auto before = Steady::now();
    scheduler.Stop();
    EXPECT_LT(Steady::now() - before, 5s);
  }
  {
    // A rejected expression leaves an idle scheduler that runs, never activates, and stops.
    Scheduler scheduler(nullptr);
    EXPECT_FALSE(scheduler.AddJob("61 * * * * *", [] {}).has_value());
    scheduler.Start();
    scheduler.Stop();
  }
  {
    // A job that stops its own scheduler, as a cancel does.
    std::atomic<int> activations{0};
    std::atomic<bool> stop_returned{false};
    Scheduler scheduler(nullptr);
    scheduler.Start();
    ASSERT_TRUE(scheduler
                    .AddJob("@every 1s",
                            [&] {
                              ++activations;
                              scheduler.Stop();
                              stop_returned = true;
                            })
                    .has_value());
    EXPECT_TRUE(WaitFor([&] { return stop_returned.load(); }));
    EXPECT_GE(activations.load(), 1);
  }
}

}  // namespace
}  // namespace agent::assistant::cron
