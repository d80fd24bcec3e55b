#include "runtime/timings.h"

#include <gtest/gtest.h>

#include <iterator>

namespace agent::runtime {
namespace {

using namespace std::chrono_literals;

// Every duration of Timings with its standard and fast value and why the fast one is what it
// is. A duration added to Timings without a row here fails the count.
enum class FastRule {
  kScaled,          // a period, delay or wait: 60 times shorter
  kUnscaled,        // bounds real work or judges real load: as in the product
  kScaledPlusReads  // a scaled wait plus the product's time for the real work around it
};

struct Row {
  const char* name;
  Duration (*get)(const Timings&);
  Duration standard;
  Duration fast;
  FastRule rule;
};

#define AGENT_TIMING(group, field) #group "." #field, [](const Timings& t) { return t.group.field; }

const Row kRows[] = {
    {AGENT_TIMING(app, start_delay_min), 30s, 500ms, FastRule::kScaled},
    {AGENT_TIMING(app, start_delay_max), 1259s, 20983ms, FastRule::kScaled},
    {AGENT_TIMING(app, guard_failure_wait), 60s, 1s, FastRule::kScaled},
    {AGENT_TIMING(signal, wake), 3s, 3s, FastRule::kUnscaled},  // an idle wake-up that decides nothing
    {AGENT_TIMING(config, init_retry), 5s, 83ms, FastRule::kScaled},
    {AGENT_TIMING(config, reload_retry), 10s, 166ms, FastRule::kScaled},
    {AGENT_TIMING(http, connect_timeout), 10s, 10s, FastRule::kUnscaled},
    {AGENT_TIMING(http, total_timeout), 10s, 10s, FastRule::kUnscaled},
    {AGENT_TIMING(heartbeat, period), 60s, 1s, FastRule::kScaled},
    {AGENT_TIMING(fuse, first_check), 60s, 1s, FastRule::kScaled},
    {AGENT_TIMING(fuse, period), 60s, 60s, FastRule::kUnscaled},  // the real time CPU use is judged over
    {AGENT_TIMING(fuse, first_stage_window), 131s, 131s, FastRule::kUnscaled},
    {AGENT_TIMING(fuse, trip_window), 720s, 720s, FastRule::kUnscaled},
    {AGENT_TIMING(fuse, backoff_sleep), 1200s, 20s, FastRule::kScaled},
    {AGENT_TIMING(vyn, start_delay), 5s, 83ms, FastRule::kScaled},
    {AGENT_TIMING(vyn, tick), 60s, 1s, FastRule::kScaled},
    {AGENT_TIMING(vyn, detail_tick), 10s, 166ms, FastRule::kScaled},
    {AGENT_TIMING(vyn, collector_limit), 3s, 2016ms, FastRule::kScaledPlusReads},
    {AGENT_TIMING(vyn, process_cpu_interval), 1s, 16ms, FastRule::kScaled},
    {AGENT_TIMING(vyn, process_query_limit), 3s, 3s, FastRule::kUnscaled},
    {AGENT_TIMING(vyn, disk_query_limit), 3s, 3s, FastRule::kUnscaled},
    {AGENT_TIMING(vyn, config_retry), 10s, 166ms, FastRule::kScaled},
    {AGENT_TIMING(vyn, top_cpu_period), 300s, 5s, FastRule::kScaled},
    {AGENT_TIMING(vyn, top_cpu_measure), 60s, 1s, FastRule::kScaled},
    {AGENT_TIMING(vyn, top_cpu_pass_limit), 3s, 3s, FastRule::kUnscaled},
    {AGENT_TIMING(plugin, unit), 1s, 16ms, FastRule::kScaled},
    {AGENT_TIMING(assistant, config_retry), 10s, 166ms, FastRule::kScaled},
    {AGENT_TIMING(assistant, heartbeat), 60s, 1s, FastRule::kScaled},
    {AGENT_TIMING(assistant, pull), 10s, 166ms, FastRule::kScaled},
    {AGENT_TIMING(assistant, reply), 5s, 83ms, FastRule::kScaled},
};

#undef AGENT_TIMING

TEST(TimingsTest, EveryDurationIsScaledForTheFastBuildOrSaysWhyNot) {
  static_assert(sizeof(Timings) % sizeof(Duration) == 0, "Timings holds durations only");
  ASSERT_EQ(std::size(kRows), sizeof(Timings) / sizeof(Duration)) << "a duration of Timings has no row here";
  const Timings standard = Timings::Standard();
  const Timings fast = Timings::Fast();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.get(standard), row.standard);
    EXPECT_EQ(row.get(fast), row.fast);
    switch (row.rule) {
      case FastRule::kScaled:
        EXPECT_EQ(row.fast, row.standard / 60);
        break;
      case FastRule::kUnscaled:
        EXPECT_EQ(row.fast, row.standard);
        break;
      case FastRule::kScaledPlusReads:
        EXPECT_EQ(row.fast, fast.vyn.process_cpu_interval + (row.standard - standard.vyn.process_cpu_interval));
        break;
    }
  }
}

// The fast build's fuse decides as the product's: its later checks are a minute of real time
// apart, so CPU use is judged over the same minute, and three findings must come within the
// same 131 s. Only the first check, which reads no CPU, comes early.
TEST(TimingsTest, FastFuseJudgesOverTheProductsMinute) {
  const FuseTimings standard = Timings::Standard().fuse;
  const FuseTimings fast = Timings::Fast().fuse;
  EXPECT_EQ(fast.period, standard.period);
  EXPECT_EQ(fast.period, 60s);
  EXPECT_EQ(fast.first_stage_window, standard.first_stage_window);
  EXPECT_EQ(fast.trip_window, standard.trip_window);
  EXPECT_EQ(fast.first_check, 1s);
  EXPECT_EQ(fast.backoff_sleep, 20s);
}

// Scaled(), which tests use, divides periods and waits but keeps the limits on real work.
TEST(TimingsTest, ScaledKeepsTheLimitsOnRealWork) {
  const Timings t = Timings::Scaled(1000);
  EXPECT_EQ(t.vyn.tick, 60ms);
  EXPECT_EQ(t.fuse.period, 60ms);
  EXPECT_EQ(t.http.total_timeout, 10s);
  EXPECT_EQ(t.vyn.top_cpu_pass_limit, 3s);
  EXPECT_EQ(t.vyn.disk_query_limit, 3s);
  EXPECT_EQ(t.vyn.process_query_limit, 3s);
  EXPECT_EQ(t.vyn.collector_limit, 1ms + 2s);
}

}  // namespace
}  // namespace agent::runtime
