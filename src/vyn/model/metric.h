#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json/json.h"

namespace agent::vyn::model {

// Type and member names of the records below kept as the design documents have them; the keys written
// and read are in the JsonFields below.
// One named value as produced by a collector or a plugin.
struct Metric {
  std::string MetricName{};
  double MetricValue = 0;
  // Instance qualifier: a mount point ("C:"), a process hash, a plugin-defined prefix.
  std::string MetricPrefix{};
  // Command-line text of a specified-process count.
  std::string CustomProcName{};

  bool operator==(const Metric&) const = default;
};

// One sample of one collector or plugin run.
struct InputMetric {
  // Milliseconds since 1970-01-01 UTC.
  int64_t CollectTime = 0;
  // Sample kind for logs only ("cpu", "mem", "disk", ...); never serialised.
  std::string Type{};
  std::vector<Metric> Data{};

  bool operator==(const InputMetric&) const = default;
};

// Samples are handed over by reference and never changed afterwards; an absent entry is a tick on
// which the source gave nothing.
using InputMetricPtr = std::shared_ptr<const InputMetric>;
using InputMetricSlice = std::vector<InputMetricPtr>;

struct DimensionType {
  std::string Name{};
  std::string Value{};

  bool operator==(const DimensionType&) const = default;
};

// Description of a metric that is sent under a hashed or legacy name.
struct VynMetricExtraInfo {
  std::string OriginMetricName{};
  std::string MetricPrefix{};
  // The only value ever set is "volume".
  std::string MetricType{};
  std::string CustomProcName{};

  bool operator==(const VynMetricExtraInfo&) const = default;
};

// Identity of one series.
struct MetricType {
  std::string Namespace{};
  std::vector<DimensionType> Dimensions{};
  std::string MetricName{};
  std::optional<VynMetricExtraInfo> MetricExtraInfo{};

  bool operator==(const MetricType&) const = default;
};

// One record of a metric post.
struct VynMetricData {
  MetricType Metric{};
  int64_t TTL = 0;
  int64_t CollectTime = 0;
  double Value = 0;
  std::string Unit{};

  bool operator==(const VynMetricData&) const = default;
};

using VynMetricDataArr = std::vector<VynMetricData>;

// JSON keys and omit rules of the records above, in declared order (the order of the output).

inline constexpr auto JsonFields(std::type_identity<Metric>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("metric_name", &Metric::MetricName),
                    json::Field("metric_value", &Metric::MetricValue),
                    json::Field("metric_prefix", &Metric::MetricPrefix, json::kOmitEmpty),
                    json::Field("custom_proc_name", &Metric::CustomProcName, json::kOmitEmpty)};
}

// Type is for logs only and never crosses the wire.
inline constexpr auto JsonFields(std::type_identity<InputMetric>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("collect_time", &InputMetric::CollectTime),
                    json::Field("data", &InputMetric::Data)};
}

inline constexpr auto JsonFields(std::type_identity<DimensionType>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("name", &DimensionType::Name),
                    json::Field("value", &DimensionType::Value)};
}

inline constexpr auto JsonFields(std::type_identity<VynMetricExtraInfo>) {
  namespace json = agent::core::json;
  return std::tuple{
      json::Field("origin_metric_name", &VynMetricExtraInfo::OriginMetricName),
      json::Field("metric_prefix", &VynMetricExtraInfo::MetricPrefix, json::kOmitEmpty),
      json::Field("metric_type", &VynMetricExtraInfo::MetricType, json::kOmitEmpty),
      json::Field("custom_proc_name", &VynMetricExtraInfo::CustomProcName, json::kOmitEmpty)};
}

inline constexpr auto JsonFields(std::type_identity<MetricType>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("namespace", &MetricType::Namespace),
                    json::Field("dimensions", &MetricType::Dimensions),
                    json::Field("metric_name", &MetricType::MetricName),
                    json::Field("extra_info", &MetricType::MetricExtraInfo, json::kOmitEmpty)};
}

inline constexpr auto JsonFields(std::type_identity<VynMetricData>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("metric", &VynMetricData::Metric),
                    json::Field("ttl", &VynMetricData::TTL),
                    json::Field("collect_time", &VynMetricData::CollectTime),
                    json::Field("value", &VynMetricData::Value),
                    json::Field("unit", &VynMetricData::Unit)};
}

}  // namespace agent::vyn::model
