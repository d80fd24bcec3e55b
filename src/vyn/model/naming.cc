#include "vyn/model/naming.h"

#include <re2/re2.h>

#include <utility>

#include "core/util/digests.h"
#include "core/util/numbers.h"

namespace agent::vyn::model {
namespace {

using agent::core::util::Md5Hex;

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Names made of letters, digits, "_", "/", "-", "~", "." with at least one of "-", "~", ".", "/".
const RE2& SeparatorNamePattern() {
  static const RE2 pattern(R"(^([0-9A-Za-z]|_|/)*(-|~|\.|/){1,}([0-9A-Za-z]|_|/|-|~|\.)*$)");
  return pattern;
}

// Identifiers: a letter followed by letters, digits and "_".
const RE2& IdentifierPattern() {
  static const RE2 pattern(R"(^([a-z]|[A-Z]){1}([a-z]|[A-Z]|[0-9]|_)*$)");
  return pattern;
}

constexpr std::size_t kMaxPlainIdentifier = 64;

}  // namespace

const std::unordered_map<std::string_view, std::string_view>& metricUnitMap() {
  static const std::unordered_map<std::string_view, std::string_view> table = [] {
    const std::pair<std::string_view, std::vector<std::string_view>> groups[] = {
        {"%",
         {"cpu_usage", "cpu_usage_user", "cpu_usage_system", "cpu_usage_idle", "cpu_usage_other",
          "cpu_usage_nice", "cpu_usage_iowait", "cpu_usage_irq", "cpu_usage_softirq",
          "mem_usedPercent", "net_errin", "net_errout", "net_dropin", "net_dropout",
          "disk_usedPercent", "disk_inodesUsedPercent", "disk_ioUtils", "proc_cpu", "proc_mem",
          "gpu_usage_gpu", "gpu_usage_mem"}},
        {"GB",
         {"mem_available", "mem_free", "mem_buffers", "mem_cached", "disk_total", "disk_free",
          "disk_used"}},
        {"bit/s", {"net_bitSent", "net_bitRecv"}},
        {"Count/s", {"net_packetSent", "net_packetRecv"}},
        {"Byte/s", {"disk_agt_read_bytes_rate", "disk_agt_write_bytes_rate"}},
        {"Request/s", {"disk_agt_read_requests_rate", "disk_agt_write_requests_rate"}},
        {"ms/Count", {"disk_writeTime", "disk_readTime"}},
        {"Count", {"disk_queue_length", "proc_file", "proc_specified_count"}},
        {"Byte/op", {"disk_write_bytes_per_operation", "disk_read_bytes_per_operation"}},
        {"ms/op", {"disk_io_svctm"}},
        {"",
         {"load_average1", "load_average5", "load_average15", "net_tcp_total",
          "net_tcp_established", "net_tcp_time_wait", "net_tcp_close_wait", "disk_inodesTotal",
          "disk_inodesUsed", "disk_fs_rwstate", "proc_running_count", "proc_idle_count",
          "proc_zombie_count", "proc_blocked_count", "proc_sleeping_count", "proc_total_count",
          "gpu_performance_state"}},
    };
    std::unordered_map<std::string_view, std::string_view> units;
    for (const auto& [unit, names] : groups) {
      for (std::string_view name : names) units.emplace(name, unit);
    }
    return units;
  }();
  return table;
}

std::string getUnitByMetric(std::string_view metric_name) {
  const auto& units = metricUnitMap();
  auto it = units.find(metric_name);
  return it == units.end() ? std::string() : std::string(it->second);
}

std::string_view MetricNamespace(std::string_view external_service, bool zub_flag) {
  return zub_flag || external_service == kNamespaceZub ? kNamespaceZub : kNamespaceDefault;
}

std::string generateHashID(std::string_view name) { return "id_" + Md5Hex(name); }

std::string GenerateHashID(std::string_view process_name, int32_t pid) {
  std::string text(process_name);
  text += std::to_string(pid);
  return Md5Hex(text);
}

std::string GenerateHashIDByPname(std::string_view text) { return Md5Hex(text); }

std::string GetMountPrefix(std::string_view mount_point) {
  return ReplaceAll(ReplaceAll(mount_point, "/", "SlAsH"), ":", "") + "_";
}

std::string AliasMetricName(std::string_view metric_name) {
  const re2::StringPiece text(metric_name.data(), metric_name.size());
  if (RE2::PartialMatch(text, SeparatorNamePattern()) ||
      (metric_name.size() > kMaxPlainIdentifier && RE2::PartialMatch(text, IdentifierPattern()))) {
    return generateHashID(metric_name);
  }
  return {};
}

std::string getOldMetricName(std::string_view metricName, std::string_view prefix) {
  if (prefix.empty()) return std::string(metricName);
  if (metricName.starts_with("disk_")) return GetMountPrefix(prefix) + std::string(metricName);
  if (metricName.starts_with("proc_")) {
    // The piece between the leading "proc" and the next "proc" (or the end): "_cpu" of proc_cpu.
    constexpr std::string_view kProc = "proc";
    std::size_t start = kProc.size();
    std::size_t end = metricName.find(kProc, start);
    std::string_view piece = metricName.substr(start, end == std::string_view::npos ? end : end - start);
    return "proc_" + std::string(prefix) + std::string(piece);
  }
  if (metricName.starts_with("gpu_")) {
    return "slot" + std::string(prefix) + "_" + std::string(metricName);
  }
  if (prefix.starts_with("md") && metricName.ends_with("_device")) {
    return std::string(prefix) + "_" + std::string(metricName);
  }
  return {};
}

void setOldMetricData(VynMetricDataArr& result, const VynMetricData& record, const Metric& source) {
  std::string old_name = getOldMetricName(source.MetricName, source.MetricPrefix);
  if (old_name.empty() || old_name == source.MetricName) return;
  VynMetricData twin = record;
  twin.Metric.MetricExtraInfo.reset();
  if (std::string alias = AliasMetricName(old_name); !alias.empty()) {
    twin.Metric.MetricName = std::move(alias);
    twin.Metric.MetricExtraInfo = VynMetricExtraInfo{.OriginMetricName = std::move(old_name)};
  } else {
    twin.Metric.MetricName = std::move(old_name);
  }
  result.push_back(std::move(twin));
}

std::vector<Metric> GetTrimmedMetrics(const std::vector<Metric>& metrics, std::size_t n) {
  if (metrics.size() <= n) return metrics;
  return {metrics.begin(), metrics.begin() + static_cast<std::ptrdiff_t>(n)};
}

VynMetricDataArr BuildVynMetricData(const InputMetric& input, bool isAggregated,
                                    const MetricIdentity& identity) {
  const std::vector<DimensionType> dimensions{
      {.Name = std::string(kInstanceIdDimension), .Value = identity.InstanceId}};
  const std::string name_space(MetricNamespace(identity.ExternalService, identity.ZubFlag));
  const int64_t ttl = isAggregated ? kAggregatedTtl : kDetailTtl;

  VynMetricDataArr result;
  result.reserve(input.Data.size() * 2);
  for (const Metric& m : input.Data) {
    VynMetricData r;
    r.Metric.Namespace = name_space;
    r.Metric.Dimensions = dimensions;
    r.Metric.MetricName = m.MetricName;
    r.TTL = ttl;
    r.CollectTime = input.CollectTime;
    r.Value = agent::core::util::Limit2Decimal(m.MetricValue);
    r.Unit = getUnitByMetric(m.MetricName);

    const std::string_view prefix = m.MetricPrefix;
    if (prefix.starts_with(kVolumePrefix)) {
      r.Metric.MetricName = generateHashID(m.MetricPrefix + m.MetricName);
      r.Metric.MetricExtraInfo = VynMetricExtraInfo{
          .OriginMetricName = m.MetricName,
          .MetricPrefix = ReplaceAll(prefix, kVolumePrefix, ""),
          .MetricType = std::string(kVolumeMetricType),
      };
    } else if (!prefix.empty()) {
      r.Metric.MetricName = generateHashID(m.MetricPrefix + m.MetricName);
      r.Metric.MetricExtraInfo = VynMetricExtraInfo{
          .OriginMetricName = m.MetricName,
          .MetricPrefix = m.MetricPrefix,
          .CustomProcName = m.CustomProcName,
      };
    } else if (std::string alias = AliasMetricName(m.MetricName); !alias.empty()) {
      r.Metric.MetricName = std::move(alias);
      r.Metric.MetricExtraInfo = VynMetricExtraInfo{.OriginMetricName = m.MetricName};
    }
    result.push_back(r);
    setOldMetricData(result, r, m);
  }
  return result;
}

}  // namespace agent::vyn::model
