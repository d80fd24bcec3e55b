#include "runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/clock.h"
#include "runtime/task_group.h"
#include "support/latch.h"

namespace agent::runtime {
namespace {

using namespace std::chrono_literals;

// The system's threads, except that while `refusing` is set it refuses every thread as a
// system out of threads does (std::system_error, EAGAIN), reporting each refusal once; records
// the refusals the runtime reports.
class RefusingThreads final : public Threads {
 public:
  RefusingThreads() {
    SetThreadRefusedReporter([this](std::string_view task, std::string_view what) {
      std::lock_guard lock(mutex_);
      reports_.push_back(std::string(task) + ": " + std::string(what));
    });
  }
  ~RefusingThreads() override { SetThreadRefusedReporter(nullptr); }

  std::jthread Start(std::string_view name, ThreadBody body) noexcept override {
    if (Refuses(name)) return {};
    return system_.Start(name, std::move(body));
  }
  bool Go(std::string_view name, Work work) override {
    if (Refuses(name)) return false;
    return system_.Go(name, std::move(work));
  }

  std::atomic<bool> refusing{true};

  std::vector<std::string> Reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  bool Refuses(std::string_view name) {
    if (!refusing) return false;
    ReportThreadRefused(name, std::system_error(EAGAIN, std::generic_category(), "refused by the test").what());
    return true;
  }

  SystemThreads system_;
  std::mutex mutex_;
  std::vector<std::string> reports_;  // guarded by mutex_
};

// Tells when the thread that set it ends: a thread_local's destructor runs as its thread ends.
struct ThreadEnd {
  std::shared_ptr<std::atomic<bool>> ended;
  ~ThreadEnd() {
    if (ended) *ended = true;
  }
};
thread_local ThreadEnd thread_end;

bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(ThreadStart, RefusedThreadDropsItsWorkOnceAndTheNextStartWorks) {
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  RefusingThreads threads;
  EXPECT_FALSE(threads.Go("short", [held, &ran] { ++ran; }));
  {
    Task task(threads, "long", [held, &ran](std::stop_token) { ++ran; });
    EXPECT_FALSE(task.Joinable());
  }
  EXPECT_EQ(threads.Reports().size(), 2u);
  EXPECT_EQ(threads.Reports().at(0), "short: refused by the test: Resource temporarily unavailable");
  EXPECT_EQ(threads.Reports().at(1).rfind("long: ", 0), 0u);
  // Neither body ran, and what they held is released.
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(held.use_count(), 1);

  threads.refusing = false;
  EXPECT_TRUE(threads.Go("short", [&ran] { ++ran; }));
  { Task task(threads, "long", [&ran](std::stop_token) { ++ran; }); }
  EXPECT_TRUE(Eventually([&] { return ran.load() == 2; }));
  EXPECT_EQ(threads.Reports().size(), 2u);
}

TEST(ThreadStart, TaskGroupCountsOnlyWhatRuns) {
  RefusingThreads threads;
  TaskGroup group(threads);
  EXPECT_FALSE(group.Go("refused", [] {}));
  EXPECT_EQ(group.Running(), 0u);

  threads.refusing = false;
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<bool> done{false};
  EXPECT_TRUE(group.Go("held", [&] {
    std::lock_guard wait(gate);
    done = true;
  }));
  EXPECT_TRUE(group.Go("throws", [] { throw std::runtime_error("boom"); }));
  EXPECT_FALSE(group.WaitFor(10ms));
  hold.unlock();
  EXPECT_TRUE(group.WaitFor(20s));
  EXPECT_TRUE(done);
  EXPECT_EQ(group.Running(), 0u);
}

TEST(ThreadStart, TaskGroupStopReachesItsTasksAndStartsNothingAfter) {
  SystemThreads threads;
  std::atomic<bool> cut_short{false};
  {
    SystemClock clock;
    TaskGroup group(threads, TaskGroup::AtEnd::kStopAndWait);
    ASSERT_TRUE(group.Go("waits for the stop", [&](std::stop_token stop) { cut_short = !SleepFor(clock, stop, 1h); }));
    EXPECT_EQ(group.Running(), 1u);
  }  // the end requests the stop and waits for the task
  EXPECT_TRUE(cut_short);

  TaskGroup group(threads);
  EXPECT_TRUE(group.StopAndWait(20s));
  std::atomic<bool> ran{false};
  EXPECT_FALSE(group.Go("after the stop", [&] { ran = true; }));
  EXPECT_FALSE(group.Go("after the stop", [&](std::stop_token) { ran = true; }));
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_TRUE(group.StopToken().stop_requested());
  EXPECT_FALSE(ran);
}

TEST(ThreadStart, TaskGroupSharedWithItsTasksIsLeftByItsEnd) {
  // The last reference to the group goes with the task's captures, on the task's own thread: a
  // group that waited at its end would wait for that very task for ever.
  struct LastReference {
    std::shared_ptr<TaskGroup> group;
    std::atomic<bool>* gone;
    LastReference(std::shared_ptr<TaskGroup> g, std::atomic<bool>* flag) : group(std::move(g)), gone(flag) {}
    LastReference(LastReference&&) noexcept = default;
    ~LastReference() {
      if (!group) return;
      group.reset();
      *gone = true;
    }
  };
  SystemThreads threads;
  std::atomic<bool> gone{false};
  auto group = std::make_shared<TaskGroup>(threads, TaskGroup::AtEnd::kLeave);
  ASSERT_TRUE(group->Go("holds its group", [held = LastReference(group, &gone)] {}));
  group.reset();
  EXPECT_TRUE(Eventually([&] { return gone.load(); }));
}

TEST(ThreadStart, TaskGroupHoldsAnInFlightSlotUntilTheTaskHasEnded) {
  InFlight runs(1);
  RefusingThreads threads;
  TaskGroup group(threads);
  EXPECT_FALSE(group.Go("refused", *runs.TryTake(), [] {}));
  EXPECT_EQ(runs.Held(), 0) << "a refused task gives its slot back";

  threads.refusing = false;
  std::mutex gate;
  std::unique_lock hold(gate);
  ASSERT_TRUE(group.Go("held", *runs.TryTake(), [&](std::stop_token) { std::lock_guard wait(gate); }));
  EXPECT_EQ(runs.Held(), 1);
  EXPECT_FALSE(runs.TryTake());
  hold.unlock();
  group.Wait();
  EXPECT_EQ(runs.Held(), 0) << "the slot is back before the group is idle";
}

TEST(InFlight, HandsOutAtMostTheLimitAndTakesSlotsBackWhenTheyGo) {
  InFlight cycles(2);
  auto first = cycles.TryTake();
  auto second = cycles.TryTake();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(cycles.TryTake());
  EXPECT_EQ(cycles.Held(), 2);

  // A slot moved into a task body counts once, and is given back when the body is destroyed,
  // run or not (a refused thread destroys it unrun).
  RefusingThreads threads;
  EXPECT_FALSE(threads.Go("refused cycle", [slot = std::move(*first)] {}));
  EXPECT_EQ(cycles.Held(), 1);
  first.reset();
  EXPECT_EQ(cycles.Held(), 1);
  threads.refusing = false;
  EXPECT_TRUE(threads.Go("cycle", [slot = std::move(*second)] {}));
  EXPECT_TRUE(Eventually([&] { return cycles.Held() == 0; }));
  EXPECT_TRUE(cycles.TryTake());
}

TEST(ShortTasks, ReuseParkedThreadsAndNeverQueue) {
  SystemThreads threads;
  // One after another: each task finds the thread of an earlier one parked.
  std::mutex ids_mutex;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(threads.Go("serial", [&] {
      std::lock_guard lock(ids_mutex);
      ids.insert(std::this_thread::get_id());
      ran = true;
    }));
    ASSERT_TRUE(Eventually([&] { return ran.load() && threads.ParkedWorkers() > 0; }));
  }
  EXPECT_LE(ids.size(), kMaxParkedWorkers + 1);

  // Many at once: every task runs at the same time as the others, whatever is parked.
  // The latches belong to the tasks as much as to the test: a task may still be leaving
  // release.wait() when the test ends.
  constexpr int kAtOnce = 3 * static_cast<int>(kMaxParkedWorkers);
  struct Latches {
    agent::testing::Latch arrived{kAtOnce};
    agent::testing::Latch release{1};
  };
  const auto latches = std::make_shared<Latches>();
  for (int i = 0; i < kAtOnce; ++i) {
    ASSERT_TRUE(threads.Go("together", [latches] {
      latches->arrived.count_down();
      latches->release.wait();
    }));
  }
  latches->arrived.wait();
  latches->release.count_down();
  EXPECT_LE(threads.ParkedWorkers(), kMaxParkedWorkers);
}

TEST(ShortTasks, CapturesAreReleasedWhenTheTaskEnds) {
  SystemThreads threads;
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(threads.Go("holder", [held, &ran] { ran = true; }));
  // The worker parks afterwards, but what the task captured is gone.
  EXPECT_TRUE(Eventually([&] { return ran.load() && held.use_count() == 1; }));
}

TEST(ShortTasks, ParkedWorkersEndWithTheirStarterAndRunningOnesFinishFirst) {
  const auto parked_ended = std::make_shared<std::atomic<bool>>(false);
  const auto running_ended = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<agent::testing::Latch>(1);
  std::atomic<bool> finished{false};
  {
    SystemThreads threads;
    // On a thread of its own, still running when the starter goes.
    auto started = std::make_shared<agent::testing::Latch>(1);
    ASSERT_TRUE(threads.Go("runs on", [&finished, running_ended, release, started] {
      thread_end.ended = running_ended;
      started->count_down();
      release->wait();
      finished = true;
    }));
    started->wait();
    std::atomic<bool> ran{false};
    ASSERT_TRUE(threads.Go("parks", [&ran, parked_ended] {
      thread_end.ended = parked_ended;
      ran = true;
    }));
    ASSERT_TRUE(Eventually([&] { return ran.load() && threads.ParkedWorkers() == 1; }));
    EXPECT_FALSE(parked_ended->load());
  }
  // The parked worker was woken to end; the running one ends once its task is done, without
  // parking in a pool whose owner has gone.
  EXPECT_TRUE(Eventually([&] { return parked_ended->load(); }));
  EXPECT_FALSE(running_ended->load());
  release->count_down();
  EXPECT_TRUE(Eventually([&] { return finished.load() && running_ended->load(); }));
}

}  // namespace
}  // namespace agent::runtime
