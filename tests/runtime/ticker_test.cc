#include "runtime/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "support/simulated_clock.h"

namespace agent::runtime {
namespace {

using namespace std::chrono_literals;
using testing::SimulatedClock;

// Counts the ticks a reader thread takes from `ticker`; the reader stops with the object.
struct TickReader {
  explicit TickReader(Ticker& ticker)
      : thread([&ticker, this](std::stop_token stop) {
          while (ticker.Wait(stop)) ++ticks;
        }) {}
  std::atomic<int> ticks = 0;
  std::jthread thread;
};

TEST(TickerTest, TicksComeOnTheGridOfTheFirstDelayAndThePeriod) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first, period;
    std::vector<std::pair<std::chrono::milliseconds, int>> steps;  // move the time, ticks seen so far
  } cases[] = {
      {"first tick one period after the start", 30s, 30s, {{29'999ms, 0}, {1ms, 1}, {29'999ms, 1}, {1ms, 2}}},
      {"a first delay of its own, then the period", 20s, 60s, {{19s, 0}, {1s, 1}, {59s, 1}, {1s, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedClock clock;
    Ticker ticker(clock, c.first, c.period);
    TickReader reader(ticker);
    for (const auto& [by, ticks] : c.steps) {
      ASSERT_TRUE(clock.Step(by));
      EXPECT_EQ(reader.ticks, ticks) << "after " << by.count() << " ms more";
    }
  }
}

TEST(TickerTest, BusyReaderGetsOneLateTickNotABurst) {
  SimulatedClock clock;
  Ticker ticker(clock, 20s);
  std::stop_source stop;
  clock.Advance(110s);  // five periods pass while the reader is busy
  ASSERT_TRUE(ticker.Wait(stop.get_token())) << "one missed tick is delivered at once";
  TickReader reader(ticker);
  ASSERT_TRUE(clock.AwaitIdle());
  EXPECT_EQ(reader.ticks, 0) << "the other missed ticks were dropped";
  ASSERT_TRUE(clock.Step(9s));  // 119 s: the grid's next tick is at 120 s
  EXPECT_EQ(reader.ticks, 0);
  ASSERT_TRUE(clock.Step(1s));
  EXPECT_EQ(reader.ticks, 1);
}

TEST(TickerTest, SkippedTicksLeaveTheNextOneOnTheGrid) {
  SimulatedClock clock;
  Ticker ticker(clock, 100s);
  clock.Advance(250s);  // the ticks at 100 and 200 s pass unread
  ticker.SkipPassedTicks();
  TickReader reader(ticker);
  ASSERT_TRUE(clock.AwaitIdle());
  EXPECT_EQ(reader.ticks, 0) << "no late tick at once";
  ASSERT_TRUE(clock.Step(50s));
  EXPECT_EQ(reader.ticks, 1) << "the next one on the grid, at 300 s";
}

TEST(TickerTest, StopEndsAWait) {
  SimulatedClock clock;
  Ticker ticker(clock, 1h);
  std::stop_source stop;
  std::jthread stopper([&] {
    ASSERT_TRUE(clock.AwaitIdle());
    stop.request_stop();
  });
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
}

TEST(TaskTest, SleepForIsCutShortByStopAndTaskSurvivesExceptions) {
  SimulatedClock clock;
  SystemThreads threads;
  std::atomic<bool> cut_short = false;
  {
    Task task(threads, "sleeper", [&](std::stop_token st) { cut_short = !SleepFor(clock, st, 1h); });
    ASSERT_TRUE(clock.AwaitIdle());
  }  // destruction requests the stop and joins
  EXPECT_TRUE(cut_short);

  std::string reported;
  SetTaskErrorReporter([&](std::string_view, std::string_view what) { reported = what; });
  { Task thrower(threads, "thrower", [](std::stop_token) { throw std::runtime_error("boom"); }); }
  SetTaskErrorReporter(nullptr);
  EXPECT_EQ(reported, "boom");
}

TEST(TaskTest, SleepForEndsWhenItsDurationHasPassed) {
  SimulatedClock clock;
  std::atomic<int> result = -1;
  std::jthread sleeper([&] { result = SleepFor(clock, std::stop_token{}, 10min) ? 1 : 0; });
  ASSERT_TRUE(clock.Step(9min + 59s));
  EXPECT_EQ(result, -1);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_EQ(result, 1);
}

// A stop request runs the waiter's stop callback on the requesting thread; the waiter, woken by
// it, then waits for that callback to finish. A semaphore that misses the callback's release hangs
// the waiter at the stop, so the race is run many times, at every stage of the wait.
TEST(TaskTest, EveryStopDuringAWaitEndsIt) {
  SystemClock clock;
  for (int i = 0; i < 400; ++i) {
    std::stop_source stop;
    std::atomic<bool> waiting = false;
    std::jthread sleeper([&] {
      waiting = true;
      EXPECT_FALSE(SleepFor(clock, stop.get_token(), 1h));
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(100 + i % 7 * 300));
    stop.request_stop();
  }
}

}  // namespace
}  // namespace agent::runtime
