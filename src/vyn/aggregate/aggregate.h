#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "vyn/model/metric.h"

namespace agent::vyn::aggregate {

// The window buffer ("metric classes"): one slice per collector, per enabled process and per
// specified command line, each holding that source's samples of the window in tick order. An
// absent entry is a tick on which the source gave nothing.
using MetricClasses = std::vector<model::InputMetricSlice>;

class AggregatorInterface {
 public:
  virtual ~AggregatorInterface() = default;
  // One sample standing for the whole slice, or null when there is none.
  virtual model::InputMetricPtr Aggregate(const model::InputMetricSlice& samples) const = 0;
};

// Averages a slice: the result has the first sample's type and metrics, its time cut down to
// the start of the minute, and each value the sum over the slice divided by the number of
// entries (absent entries and entries lacking the metric count in the divisor), printed with
// two decimals and read back. A slice that is empty or starts with an absent entry gives null.
class AvgValue : public AggregatorInterface {
 public:
  model::InputMetricPtr Aggregate(const model::InputMetricSlice& samples) const override;
};

// Milliseconds cut down to the start of their minute.
int64_t TruncateToMinute(int64_t ms);

// Key (prefix followed by name) to the index of the metric in `metrics`; the later metric wins
// for equal keys.
std::unordered_map<std::string, std::size_t> GenerateMetricNameKeyMap(const std::vector<model::Metric>& metrics);

// The post of one window: every non-empty class aggregated in order, the metrics appended to
// one sample whose time is the first aggregated time.
model::InputMetric AggregateClasses(const MetricClasses& classes, const AggregatorInterface& aggregator);

}  // namespace agent::vyn::aggregate
