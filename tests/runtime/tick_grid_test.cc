#include "runtime/tick_grid.h"

#include <gtest/gtest.h>

#include <chrono>

namespace agent::runtime {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

TimePoint At(std::chrono::milliseconds offset) { return TimePoint(offset); }

TEST(TickGrid, NextTickAfterStaysOnTheGridAndSkipsWhatPassed) {
  struct Case {
    const char* what;
    std::chrono::milliseconds tick, period, now, next;
  };
  const Case cases[] = {
      {"first tick still ahead: it stays", 100ms, 100ms, 0ms, 100ms},
      {"woken just before the tick: it stays", 100ms, 100ms, 99ms, 100ms},
      {"woken exactly at the tick: it has passed", 100ms, 100ms, 100ms, 200ms},
      {"late by less than a period: the next one", 100ms, 100ms, 150ms, 200ms},
      {"late by several periods: the missed ones are skipped", 100ms, 100ms, 450ms, 500ms},
      {"late exactly onto a later tick: that one has passed too", 100ms, 100ms, 400ms, 500ms},
      {"one moment before a later tick: that one", 100ms, 100ms, 499ms, 500ms},
      {"a grid that does not start at zero keeps its phase", 130ms, 40ms, 255ms, 290ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextTickAfter(At(c.tick), c.period, At(c.now)), At(c.next)) << c.what;
  }
  // The nanosecond durations of the steady clock, one tick before and on a boundary.
  const auto period = std::chrono::steady_clock::duration(3);
  EXPECT_EQ(NextTickAfter(TimePoint(period), period, TimePoint(period * 5 - std::chrono::nanoseconds(1))),
            TimePoint(period * 5));
  EXPECT_EQ(NextTickAfter(TimePoint(period), period, TimePoint(period * 5)), TimePoint(period * 6));
}

}  // namespace
}  // namespace agent::runtime
