#include "app/start_delay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace agent::app {
namespace {

using namespace std::chrono_literals;

TEST(StartDelayTest, DrawsBelowThirtyWaitThirtyAndTheLongestIs1259) {
  const auto standard = runtime::Timings::Standard().app;
  const auto fast = runtime::Timings::Fast().app;
  const struct {
    int draw;
    runtime::Duration standard, fast;
  } cases[] = {
      {0, 30s, 500ms},
      {29, 30s, 500ms},
      {30, 30s, 500ms},
      {31, 31s, 516ms},
      {1259, 1259s, 20983ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartDelayForDraw(c.draw, standard), c.standard) << c.draw;
    EXPECT_EQ(StartDelayForDraw(c.draw, fast), c.fast) << c.draw;
  }
  std::set<int> draws;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    const int r = DrawStartDelay(seed);
    ASSERT_GE(r, 0);
    ASSERT_LE(r, kStartDrawMax);
    EXPECT_EQ(DrawStartDelay(seed), r) << "the same seed draws the same delay";
    draws.insert(r);
  }
  EXPECT_GT(draws.size(), 150u) << "different seeds spread the fleet";
}

TEST(StartDelayTest, DurationsAreWrittenAsMinutesAndSeconds) {
  const struct {
    runtime::Duration d;
    const char* want;
  } cases[] = {
      {1259s, "20m59s"}, {60s, "1m0s"}, {30s, "30s"},     {3600s, "1h0m0s"},
      {500ms, "500ms"},  {0s, "0s"},    {20983ms, "20.983s"}, {1500ms, "1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace agent::app
