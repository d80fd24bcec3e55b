#include "vyn/aggregate/aggregate.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/log_capture.h"

namespace agent::vyn::aggregate {
namespace {

using model::InputMetric;
using model::InputMetricPtr;
using model::Metric;

constexpr int64_t kTime = 1700000059999;       // 59.999 s into a minute
constexpr int64_t kMinute = 1700000040000;     // the start of that minute

InputMetricPtr Sample(std::vector<Metric> data, int64_t time = kTime, std::string type = "cpu") {
  return std::make_shared<const InputMetric>(InputMetric{.CollectTime = time, .Type = type, .Data = std::move(data)});
}

Metric M(std::string name, double value, std::string prefix = "") {
  return Metric{.MetricName = std::move(name), .MetricValue = value, .MetricPrefix = std::move(prefix)};
}

TEST(AvgValue, AveragesOverEveryEntryAndRoundsToTwoDecimals) {
  const struct {
    const char* name;
    model::InputMetricSlice samples;
    std::optional<InputMetric> want;
    const char* log;  // error line expected, "" for none
  } cases[] = {
      {"printed with two decimals of the stored value",
       {Sample({M("a", 1.005), M("b", 2.675), M("c", 0.125), M("d", 12.345), M("e", 3.14159)})},
       InputMetric{kMinute, "cpu", {M("a", 1), M("b", 2.67), M("c", 0.12), M("d", 12.35), M("e", 3.14)}}, ""},
      {"absent entries count in the divisor",
       {Sample({M("a", 1)}), Sample({M("a", 2)}), nullptr, Sample({M("a", 4)}), Sample({M("a", 5)}),
        Sample({M("a", 6)})},
       InputMetric{kMinute, "cpu", {M("a", 3)}}, ""},
      {"entries lacking a metric count too",
       {Sample({M("a", 6), M("b", 3)}), Sample({M("a", 6)})}, InputMetric{kMinute, "cpu", {M("a", 6), M("b", 1.5)}},
       ""},
      {"thirds", {Sample({M("a", 1), M("b", 2)}), Sample({}), Sample({})},
       InputMetric{kMinute, "cpu", {M("a", 0.33), M("b", 0.67)}}, ""},
      {"prefix and name make the key",
       {Sample({M("proc_cpu", 2, "h1"), M("proc_cpu", 4, "h2")}), Sample({M("proc_cpu", 4, "h1"), M("proc_cpu", 8, "h2")})},
       InputMetric{kMinute, "cpu", {M("proc_cpu", 3, "h1"), M("proc_cpu", 6, "h2")}}, ""},
      {"metrics only in later entries are left out", {Sample({M("a", 1)}), Sample({M("a", 1), M("b", 5)})},
       InputMetric{kMinute, "cpu", {M("a", 1)}}, ""},
      {"the first entry gives type and time", {Sample({}, 1700000000000, "load"), Sample({}, kTime, "load")},
       InputMetric{1699999980000, "load", {}}, ""},
      {"time already on the minute", {Sample({M("a", 1)}, kMinute)}, InputMetric{kMinute, "cpu", {M("a", 1)}}, ""},
      {"first entry absent", {nullptr, Sample({M("a", 1)})}, std::nullopt, "Metric in slice is nil"},
      {"empty slice", {}, std::nullopt, "Input slice is nil or empty"},
  };
  const AvgValue avg;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::testing::LogCapture logs;
    auto got = avg.Aggregate(c.samples);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
    if (*c.log) {
      EXPECT_EQ(logs.Count(spdlog::level::err, c.log), 1u) << logs.Dump();
    } else {
      EXPECT_EQ(logs.Count(spdlog::level::err, ""), 0u) << logs.Dump();
    }
  }
}

TEST(AvgValue, NeverChangesItsInput) {
  const auto first = Sample({M("a", 1.005)});
  const AvgValue avg;
  avg.Aggregate({first, Sample({M("a", 2)})});
  EXPECT_EQ(first->Data[0].MetricValue, 1.005);
  EXPECT_EQ(first->CollectTime, kTime);
}

TEST(TruncateToMinute, CutsDownToTheMinute) {
  const struct {
    int64_t in, want;
  } cases[] = {{0, 0}, {59999, 0}, {60000, 60000}, {kTime, kMinute}, {kMinute, kMinute}};
  for (const auto& c : cases) EXPECT_EQ(TruncateToMinute(c.in), c.want) << c.in;
}

TEST(GenerateMetricNameKeyMap, LaterMetricWinsForEqualKeys) {
  const std::vector<Metric> metrics{M("a", 1), M("a", 2, "p"), M("a", 3)};
  const auto keys = GenerateMetricNameKeyMap(metrics);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at("a"), 2u);
  EXPECT_EQ(keys.at("pa"), 1u);
}

TEST(AggregateClasses, AppendsEachClassInOrderAndSkipsClassesWithoutResult) {
  const MetricClasses classes{
      {nullptr, Sample({M("cpu_usage", 10)}, kTime + 60000)},      // first tick had no CPU sample
      {Sample({M("mem_usedPercent", 40)}, kTime, "mem"), Sample({M("mem_usedPercent", 41)}, kTime + 60000, "mem")},
      {},                                                          // a process class without entries
      {nullptr, nullptr},                                          // the TCP collector never reports
      {Sample({}, kTime, "load"), Sample({}, kTime, "load")},
      {Sample({M("proc_specified_count", 2, "h")}, kTime, "cmdline")},
  };
  agent::testing::LogCapture logs;
  const auto result = AggregateClasses(classes, AvgValue{});
  EXPECT_EQ(result.CollectTime, kMinute);
  EXPECT_EQ(result.Data, (std::vector<Metric>{M("mem_usedPercent", 40.5), M("proc_specified_count", 2, "h")}));
  EXPECT_EQ(logs.Count(spdlog::level::err, "Metric in slice is nil"), 2u);
  EXPECT_EQ(logs.Count(spdlog::level::err, "Input slice is nil or empty"), 0u);
}

}  // namespace
}  // namespace agent::vyn::aggregate
