#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vyn/model/metric.h"

namespace agent::vyn::model {

inline constexpr std::string_view kNamespaceDefault = "AGT.OVK";
inline constexpr std::string_view kNamespaceZub = "SERVICE.ZUB";
inline constexpr std::string_view kInstanceIdDimension = "instance_id";
inline constexpr std::string_view kVolumePrefix = "volumeSlAsH";
inline constexpr std::string_view kVolumeMetricType = "volume";
inline constexpr int64_t kAggregatedTtl = 172800;
inline constexpr int64_t kDetailTtl = 3600;

// The parts of the general configuration that name a series. Taken by value so that naming does
// not depend on where the configuration lives.
struct MetricIdentity {
  std::string InstanceId{};
  std::string ExternalService{};
  bool ZubFlag = false;
};

// Unit of every metric name the agent knows (61 names); built once, read-only afterwards.
// metricUnitMap, getUnitByMetric, generateHashID, getOldMetricName and setOldMetricData keep the
// names the design documents give them.
const std::unordered_map<std::string_view, std::string_view>& metricUnitMap();

// Unit of a plain metric name, or "" when the name is not in the table.
std::string getUnitByMetric(std::string_view metric_name);

// "SERVICE.ZUB" when zub_flag is set or external_service is exactly "SERVICE.ZUB", else "AGT.OVK".
std::string_view MetricNamespace(std::string_view external_service, bool zub_flag);

// "id_" followed by the lower-case hex MD5 of the bytes of name.
std::string generateHashID(std::string_view name);

// Lower-case hex MD5 of the process name followed by the decimal pid.
std::string GenerateHashID(std::string_view process_name, int32_t pid);

// Lower-case hex MD5 of the text.
std::string GenerateHashIDByPname(std::string_view text);

// Every "/" replaced by "SlAsH", every ":" removed, then "_" appended ("C:" gives "C_").
std::string GetMountPrefix(std::string_view mount_point);

// Hashed alias of a metric name that the endpoint would not take as it is, or "" when the name
// may be sent unchanged.
std::string AliasMetricName(std::string_view metric_name);

// Legacy name of a prefixed metric; the name itself for an empty prefix, "" when there is none.
std::string getOldMetricName(std::string_view metricName, std::string_view prefix);

// Appends the legacy twin of record (built from source) to result when the metric has one.
void setOldMetricData(VynMetricDataArr& result, const VynMetricData& record, const Metric& source);

// The first n metrics, or all of them when there are fewer.
std::vector<Metric> GetTrimmedMetrics(const std::vector<Metric>& metrics, std::size_t n);

// Records to post for one sample: one per metric in input order, each followed by its legacy twin
// where there is one. TTL 172800 when aggregated, 3600 otherwise.
VynMetricDataArr BuildVynMetricData(const InputMetric& input, bool isAggregated,
                                    const MetricIdentity& identity);

}  // namespace agent::vyn::model
