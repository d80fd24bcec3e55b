#include "assistant/cron/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/build_info.h"
#include "support/log_capture.h"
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

TEST(SchedulerTest, EachActivationIsItsOwnOverlappingTask) {
  auto shared = std::make_shared<Shared>();
  Scheduler scheduler(LoadZone("Asia/Shanghai"));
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
  EXPECT_TRUE(WaitFor([&] { return shared->most_running.load() >= 2; }));
  {
    std::lock_guard lock(shared->mutex);
    shared->released = true;
  }
  shared->released_cv.notify_all();
  EXPECT_TRUE(WaitFor([&] { return shared->activations.load() >= 3; }));
  scheduler.Stop();

  std::lock_guard lock(shared->mutex);
  EXPECT_GE(shared->threads.size(), 2u);
  EXPECT_EQ(shared->threads.count(std::this_thread::get_id()), 0u);
}

TEST(SchedulerTest, NothingStartsAfterStopReturns) {
  auto shared = std::make_shared<Shared>();
  Scheduler scheduler(nullptr);
  ASSERT_TRUE(scheduler
                  .AddJob("* * * * * *",
                          [shared] {
                            if (shared->stopped.load()) ++shared->late;
                            ++shared->activations;
                          })
                  .has_value());
  scheduler.Start();
  ASSERT_TRUE(WaitFor([&] { return shared->activations.load() >= 2; }));
  scheduler.Stop();
  shared->stopped = true;
  // Longer than one period: an activation that slipped past Stop would have started by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(shared->late.load(), 0);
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
    auto shared = std::make_shared<Shared>();
    auto scheduler = std::make_shared<Scheduler>(nullptr);
    scheduler->Start();
    ASSERT_TRUE(scheduler
                    ->AddJob("@every 1s",
                             [shared, weak = std::weak_ptr<Scheduler>(scheduler)] {
                               ++shared->activations;
                               if (auto self = weak.lock()) self->Stop();
                               shared->stopped = true;
                             })
                    .has_value());
    EXPECT_TRUE(WaitFor([&] { return shared->stopped.load(); }));
    EXPECT_GE(shared->activations.load(), 1);
  }
}

TEST(SchedulerTest, RefusedActivationsAreDroppedAndTheScheduleGoesOn) {
  agent::testing::LogCapture logs;
  agent::testing::ThreadRefusal refusal;
  refusal.Refuse(2, "cron job");
  auto shared = std::make_shared<Shared>();
  Scheduler scheduler(nullptr);
  ASSERT_TRUE(scheduler.AddJob("* * * * * *", [shared] { ++shared->activations; }).has_value());
  scheduler.Start();
  EXPECT_TRUE(WaitFor([&] { return refusal.Left() == 0 && shared->activations.load() >= 2; }));
  scheduler.Stop();
  EXPECT_EQ(logs.Count(spdlog::level::err, "Failed to start task cron job, error is "), 2u) << logs.Dump();
}

// Voluntary context switches of this process's threads named `name`, by thread id; empty where
// the system has no /proc.
std::map<std::string, long> SwitchesOfThreads(const std::string& name) {
  std::map<std::string, long> out;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string key; status >> key;) {
      if (key == "voluntary_ctxt_switches:") status >> out[task.path().filename().string()];
    }
  }
  return out;
}

// A scheduler whose next activation is far off sleeps until it or a clock step comes: idle cron
// tasks cost nothing, however many there are (one thread of the process watches the clock).
TEST(SchedulerTest, IdleSchedulersDoNotWakeUntilTheirActivation) {
  // Under Wine a Linux /proc is reachable through the Z: drive, but it shows Wine's threads.
  if (platform::OsName() == "windows" || !std::filesystem::exists("/proc/self/task")) {
    GTEST_SKIP() << "context switches of threads are read from Linux's /proc";
  }
  constexpr int kSchedulers = 20;
  std::vector<std::unique_ptr<Scheduler>> schedulers;
  for (int i = 0; i < kSchedulers; ++i) {
    schedulers.push_back(std::make_unique<Scheduler>(nullptr));
    ASSERT_TRUE(schedulers.back()->AddJob("0 0 1 1 *", [] {}).has_value());
    schedulers.back()->Start();
  }
  std::map<std::string, long> before;
  ASSERT_TRUE(WaitFor([&] {
    before = SwitchesOfThreads("cron scheduler");
    return before.size() >= static_cast<std::size_t>(kSchedulers);
  }));
  // Each scheduler used to look at the wall clock every second: three seconds meant some sixty
  // wake-ups here. A loaded machine may still wake a few threads for nothing, never each one.
  std::this_thread::sleep_for(3s);
  const auto after = SwitchesOfThreads("cron scheduler");
  long woken = 0;
  for (const auto& [tid, switches] : before) {
    if (auto it = after.find(tid); it != after.end()) woken += it->second - switches;
  }
  EXPECT_LT(woken, kSchedulers / 2);
  for (auto& scheduler : schedulers) scheduler->Stop();
}

// Without the clock watch (its thread refused) a scheduler looks at the clock itself and keeps
// its schedule.
TEST(SchedulerTest, ARefusedClockWatchLeavesTheScheduleRunning) {
  agent::testing::LogCapture logs;
  agent::testing::ThreadRefusal refusal;
  refusal.Refuse(1, "cron clock watch");
  auto shared = std::make_shared<Shared>();
  Scheduler scheduler(nullptr);
  ASSERT_TRUE(scheduler.AddJob("* * * * * *", [shared] { ++shared->activations; }).has_value());
  scheduler.Start();
  EXPECT_TRUE(WaitFor([&] { return refusal.Left() == 0 && shared->activations.load() >= 2; }));
  scheduler.Stop();
}

}  // namespace
}  // namespace agent::assistant::cron
