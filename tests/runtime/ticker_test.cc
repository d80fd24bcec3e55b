#include "runtime/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/task.h"

namespace agent::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TickerTest, FirstTickComesOnePeriodAfterStart) {
  const auto start = Clock::now();
  Ticker ticker(30ms);
  std::stop_source stop;
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(TickerTest, AFirstDelayOfItsOwnThenThePeriod) {
  const auto start = Clock::now();
  Ticker ticker(20ms, 60ms);
  std::stop_source stop;
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  const auto first = Clock::now();
  EXPECT_GE(first - start, 20ms);
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_GE(Clock::now() - start, 80ms) << "the second tick is one period after the first";
}

TEST(TickerTest, BusyReaderGetsOneLateTickNotABurst) {
  const auto start = Clock::now();
  Ticker ticker(20ms);
  std::stop_source stop;
  std::this_thread::sleep_for(110ms);  // five periods pass while the reader is busy
  const auto late = Clock::now();
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_LT(Clock::now() - late, 15ms) << "one missed tick is delivered at once";
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  // A bound that holds however late the reader ran: the late tick came at 110 ms or later, so
  // the next one is the grid's at 120 ms or later, not another missed one at once.
  EXPECT_GE(Clock::now() - start, 120ms) << "the other missed ticks were dropped";
}

TEST(TickerTest, SkippedTicksLeaveTheNextOneOnTheGrid) {
  const auto start = Clock::now();
  Ticker ticker(100ms);
  std::stop_source stop;
  std::this_thread::sleep_for(250ms);  // the ticks at 100 and 200 ms pass unread
  ticker.SkipPassedTicks();
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_GE(Clock::now() - start, 300ms) << "no late tick at once: the next one on the grid";
}

TEST(TickerTest, StopEndsAWait) {
  Ticker ticker(1h);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
}

TEST(TaskTest, SleepForIsCutShortByStopAndTaskSurvivesExceptions) {
  std::atomic<bool> cut_short = false;
  {
    Task task("sleeper", [&](std::stop_token st) { cut_short = !SleepFor(st, 1h); });
  }  // destruction requests the stop and joins
  EXPECT_TRUE(cut_short);

  std::string reported;
  SetTaskErrorReporter([&](std::string_view, std::string_view what) { reported = what; });
  { Task thrower("thrower", [](std::stop_token) { throw std::runtime_error("boom"); }); }
  SetTaskErrorReporter(nullptr);
  EXPECT_EQ(reported, "boom");
}

// A stop request runs the waiter's stop callback on the requesting thread; the waiter, woken by
// it, then waits for that callback to finish. A semaphore that misses the callback's release hangs
// the waiter at the stop, so the race is run many times, at every stage of the wait.
TEST(TaskTest, EveryStopDuringAWaitEndsIt) {
  for (int i = 0; i < 400; ++i) {
    std::stop_source stop;
    std::atomic<bool> waiting = false;
    std::jthread sleeper([&] {
      waiting = true;
      EXPECT_FALSE(SleepFor(stop.get_token(), 1h));
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(100 + i % 7 * 300));
    stop.request_stop();
  }
}

}  // namespace
}  // namespace agent::runtime
