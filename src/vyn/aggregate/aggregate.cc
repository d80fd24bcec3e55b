#include "vyn/aggregate/aggregate.h"

#include <memory>

#include "core/util/numbers.h"
#include "core/logs/loggers.h"

namespace agent::vyn::aggregate {
namespace {

std::string KeyOf(const model::Metric& m) { return m.MetricPrefix + m.MetricName; }

}  // namespace

int64_t TruncateToMinute(int64_t ms) {
  const int64_t seconds = ms / 1000;
  return seconds / 60 * 60 * 1000;
}

std::unordered_map<std::string, std::size_t> GenerateMetricNameKeyMap(const std::vector<model::Metric>& metrics) {
  std::unordered_map<std::string, std::size_t> keys;
  for (std::size_t i = 0; i < metrics.size(); ++i) keys[KeyOf(metrics[i])] = i;
  return keys;
}

model::InputMetricPtr AvgValue::Aggregate(const model::InputMetricSlice& samples) const {
  auto& log = core::logs::Vyn();
  if (samples.empty()) {
    log.error("Input slice is nil or empty");
    return nullptr;
  }
  if (!samples.front()) {
    log.error("Metric in slice is nil");
    return nullptr;
  }
  auto result = std::make_shared<model::InputMetric>(*samples.front());
  result->CollectTime = TruncateToMinute(samples.front()->CollectTime);

  std::unordered_map<std::string, double> sums;
  for (const auto& sample : samples) {
    if (!sample) continue;
    for (const auto& m : sample->Data) sums[KeyOf(m)] += m.MetricValue;
  }
  const double count = static_cast<double>(samples.size());
  // A key repeated within the first sample gets its average only in its last occurrence.
  for (const auto& [key, index] : GenerateMetricNameKeyMap(result->Data)) {
    result->Data[index].MetricValue = core::util::Limit2Decimal(sums[key] / count);
  }
  return result;
}

model::InputMetric AggregateClasses(const MetricClasses& classes, const AggregatorInterface& aggregator) {
  model::InputMetric result;
  for (const auto& slice : classes) {
    if (slice.empty()) continue;
    auto r = aggregator.Aggregate(slice);
    if (!r) continue;
    result.Data.insert(result.Data.end(), r->Data.begin(), r->Data.end());
    if (result.CollectTime == 0) result.CollectTime = r->CollectTime;
  }
  return result;
}

}  // namespace agent::vyn::aggregate
