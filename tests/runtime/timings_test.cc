#include "runtime/timings.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace agent::runtime {
namespace {

using namespace std::chrono_literals;

// Every duration of Timings with its standard and fast value and what Timings::Scaled does to
// it. A duration added to Timings without a row here fails the count; one with a row that
// Scaled does not treat as the row says fails the Scaled check.
enum class ScaledRule {
  kScaled,          // a period, delay or wait: divided by the factor
  kUnscaled,        // bounds real work: as in the product, deliberately left out of Scaled
  kScaledPlusReads  // a scaled wait plus the product's time for the real work around it
};

// Whether the fast build puts a scaled duration back to its standard length: it judges real
// load (the fuse's CPU minute and its windows) or decides nothing (the idle signal wake-up).
enum class InFast { kAsScaled, kAtStandard };

struct Row {
  const char* name;
  Duration (*get)(const Timings&);
  Duration standard;
  Duration fast;
  ScaledRule rule;
  InFast in_fast = InFast::kAsScaled;
};

#define AGENT_TIMING(group, field) #group "." #field, [](const Timings& t) { return t.group.field; }

const Row kRows[] = {
    {AGENT_TIMING(app, start_delay_min), 30s, 500ms, ScaledRule::kScaled},
    {AGENT_TIMING(app, start_delay_max), 1259s, 20983ms, ScaledRule::kScaled},
    {AGENT_TIMING(app, guard_failure_wait), 60s, 1s, ScaledRule::kScaled},
    {AGENT_TIMING(signal, wake), 3s, 3s, ScaledRule::kScaled, InFast::kAtStandard},  // an idle wake-up
    {AGENT_TIMING(config, init_retry), 5s, 83ms, ScaledRule::kScaled},
    {AGENT_TIMING(config, reload_retry), 10s, 166ms, ScaledRule::kScaled},
    {AGENT_TIMING(http, connect_timeout), 10s, 10s, ScaledRule::kUnscaled},
    {AGENT_TIMING(http, total_timeout), 10s, 10s, ScaledRule::kUnscaled},
    {AGENT_TIMING(heartbeat, period), 60s, 1s, ScaledRule::kScaled},
    {AGENT_TIMING(fuse, first_check), 60s, 1s, ScaledRule::kScaled},
    // The real time CPU use is judged over, and the windows its findings are counted in.
    {AGENT_TIMING(fuse, period), 60s, 60s, ScaledRule::kScaled, InFast::kAtStandard},
    {AGENT_TIMING(fuse, first_stage_window), 131s, 131s, ScaledRule::kScaled, InFast::kAtStandard},
    {AGENT_TIMING(fuse, trip_window), 720s, 720s, ScaledRule::kScaled, InFast::kAtStandard},
    {AGENT_TIMING(fuse, backoff_sleep), 1200s, 20s, ScaledRule::kScaled},
    {AGENT_TIMING(vyn, start_delay), 5s, 83ms, ScaledRule::kScaled},
    {AGENT_TIMING(vyn, tick), 60s, 1s, ScaledRule::kScaled},
    {AGENT_TIMING(vyn, detail_tick), 10s, 166ms, ScaledRule::kScaled},
    {AGENT_TIMING(vyn, collector_limit), 3s, 2016ms, ScaledRule::kScaledPlusReads},
    {AGENT_TIMING(vyn, process_cpu_interval), 1s, 16ms, ScaledRule::kScaled},
    {AGENT_TIMING(vyn, process_query_limit), 3s, 3s, ScaledRule::kUnscaled},
    {AGENT_TIMING(vyn, disk_query_limit), 3s, 3s, ScaledRule::kUnscaled},
    {AGENT_TIMING(vyn, config_retry), 10s, 166ms, ScaledRule::kScaled},
    {AGENT_TIMING(vyn, top_cpu_period), 300s, 5s, ScaledRule::kScaled},
    {AGENT_TIMING(vyn, top_cpu_measure), 60s, 1s, ScaledRule::kScaled},
    {AGENT_TIMING(vyn, top_cpu_pass_limit), 3s, 3s, ScaledRule::kUnscaled},
    {AGENT_TIMING(plugin, unit), 1s, 16ms, ScaledRule::kScaled},
    {AGENT_TIMING(assistant, config_retry), 10s, 166ms, ScaledRule::kScaled},
    {AGENT_TIMING(assistant, heartbeat), 60s, 1s, ScaledRule::kScaled},
    {AGENT_TIMING(assistant, pull), 10s, 166ms, ScaledRule::kScaled},
    {AGENT_TIMING(assistant, reply), 5s, 83ms, ScaledRule::kScaled},
};

#undef AGENT_TIMING

// What Scaled(factor) should make of a row's standard value.
Duration ScaledValue(const Row& row, int factor) {
  const Timings standard = Timings::Standard();
  switch (row.rule) {
    case ScaledRule::kScaled:
      return row.standard / factor;
    case ScaledRule::kUnscaled:
      return row.standard;
    case ScaledRule::kScaledPlusReads:
      return standard.vyn.process_cpu_interval / factor + (row.standard - standard.vyn.process_cpu_interval);
  }
  return row.standard;
}

TEST(TimingsTest, EveryDurationIsScaledOrListedAsUnscaled) {
  static_assert(sizeof(Timings) % sizeof(Duration) == 0, "Timings holds durations only");
  ASSERT_EQ(std::size(kRows), sizeof(Timings) / sizeof(Duration)) << "a duration of Timings has no row here";
  const Timings standard = Timings::Standard();
  // Factors whose quotients differ from every standard value, so a duration that Scaled misses
  // shows.
  for (const int factor : {7, 60, 1000}) {
    const Timings scaled = Timings::Scaled(factor);
    for (const Row& row : kRows) {
      SCOPED_TRACE(std::string(row.name) + " / " + std::to_string(factor));
      EXPECT_EQ(row.get(standard), row.standard);
      EXPECT_EQ(row.get(scaled), ScaledValue(row, factor));
    }
  }
}

TEST(TimingsTest, FastIsScaledBySixtyBarThoseThatJudgeRealLoad) {
  const Timings fast = Timings::Fast();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.get(fast), row.fast);
    EXPECT_EQ(row.fast, row.in_fast == InFast::kAtStandard ? row.standard : ScaledValue(row, 60));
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
