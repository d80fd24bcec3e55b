#include "vyn/collectors/disk.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>

#include "core/logs/loggers.h"
#include "vyn/model/naming.h"

namespace agent::vyn::collectors {
namespace {

constexpr double kBytesToGB = 9.313225746154785e-10;  // 2^-30

model::Metric Prefixed(std::string name, double value, const std::string& prefix) {
  return model::Metric{.MetricName = std::move(name), .MetricValue = value, .MetricPrefix = prefix};
}

std::uint64_t PerSecond(std::uint64_t previous, std::uint64_t current, double seconds) {
  if (current < previous || !(seconds > 0)) return 0;
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(current - previous) / seconds));
}

// Text forms with field names, for the debug lines.
std::string VolumesText(const std::vector<platform::Volume>& volumes) {
  std::string out = "[";
  for (const auto& v : volumes) {
    if (out.size() > 1) out += ' ';
    out += fmt::format("{{Device:{} Mountpoint:{} Fstype:{} Id:{}:{}}}", v.device, v.mount_point, v.fs_type,
                       v.id.major, v.id.minor);
  }
  return out + "]";
}

std::string CountersText(const IOCountersMap& m) {
  std::string out = "map[";
  for (const auto& [id, s] : m) {
    const auto& c = s.counters;
    if (out.size() > 4) out += ' ';
    out += fmt::format(
        "{}:{}:{{ReadCount:{} MergedReadCount:{} WriteCount:{} MergedWriteCount:{} ReadBytes:{} WriteBytes:{} "
        "ReadTime:{} WriteTime:{} IopsInProgress:{} IoTime:{} WeightedIO:{} Name:{} DiskReadsPerSec:{} "
        "DiskWritesPerSec:{} DiskReadBytesPerSec:{} DiskWriteBytesPerSec:{}}}",
        id.major, id.minor, c.read_count, c.merged_read_count, c.write_count, c.merged_write_count, c.read_bytes,
        c.write_bytes, c.read_time_ms, c.write_time_ms, c.ios_in_progress, c.io_time_ms, c.weighted_io_ms, c.name,
        s.DiskReadsPerSec, s.DiskWritesPerSec, s.DiskReadBytesPerSec, s.DiskWriteBytesPerSec);
  }
  return out + "]";
}

std::string MetricsText(const std::vector<model::Metric>& metrics) {
  std::string out = "[";
  for (const auto& m : metrics) {
    if (out.size() > 1) out += ' ';
    out += fmt::format("{{MetricName:{} MetricValue:{} MetricPrefix:{} CustomProcName:{}}}", m.MetricName,
                       m.MetricValue, m.MetricPrefix, m.CustomProcName);
  }
  return out + "]";
}

bool Debugging() { return core::logs::Vyn().should_log(spdlog::level::debug); }

}  // namespace

IOCountersStat IoRates(const platform::DiskIoCounters& previous, const platform::DiskIoCounters& current,
                       double seconds) {
  return IOCountersStat{.counters = current,
                        .DiskReadsPerSec = PerSecond(previous.read_count, current.read_count, seconds),
                        .DiskWritesPerSec = PerSecond(previous.write_count, current.write_count, seconds),
                        .DiskReadBytesPerSec = PerSecond(previous.read_bytes, current.read_bytes, seconds),
                        .DiskWriteBytesPerSec = PerSecond(previous.write_bytes, current.write_bytes, seconds)};
}

bool StringsHas(const std::vector<std::string>& list, std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  for (std::string_view item : list) {
    const auto first = item.find_first_not_of(kSpace);
    item = first == std::string_view::npos ? std::string_view() : item.substr(first, item.find_last_not_of(kSpace) - first + 1);
    if (item == text) return true;
  }
  return false;
}

std::vector<model::Metric> DiskUsageMetrics(const platform::VolumeUsage& usage, const std::string& mount_point) {
  return {Prefixed("disk_free", static_cast<double>(usage.free) * kBytesToGB, mount_point),
          Prefixed("disk_usedPercent", usage.used_percent, mount_point),
          Prefixed("disk_total", static_cast<double>(usage.total) * kBytesToGB, mount_point),
          Prefixed("disk_used", static_cast<double>(usage.used) * kBytesToGB, mount_point)};
}

std::vector<model::Metric> DiskIoMetrics(const IOCountersStat& stat, const std::string& mount_point) {
  return {Prefixed("disk_agt_read_bytes_rate", static_cast<double>(stat.DiskReadBytesPerSec), mount_point),
          Prefixed("disk_agt_read_requests_rate", static_cast<double>(stat.DiskReadsPerSec), mount_point),
          Prefixed("disk_agt_write_bytes_rate", static_cast<double>(stat.DiskWriteBytesPerSec), mount_point),
          Prefixed("disk_agt_write_requests_rate", static_cast<double>(stat.DiskWritesPerSec), mount_point)};
}

model::InputMetricPtr DiskCollector::Collect(std::int64_t collect_time) {
  auto& log = core::logs::Vyn();
  auto volumes = volumes_.Partitions();
  if (!volumes) {
    log.error("Get disk partitions error: {}", volumes.error().message);
    return nullptr;
  }
  if (Debugging()) log.debug("Get disk partitions: {}", VolumesText(*volumes));

  auto [counters, counters_error] = ioCounters({});
  if (counters_error) log.warn("Get IO counters stats error: {}", counters_error->message);
  if (Debugging()) log.debug("Get IO counters stats: {}", CountersText(counters));

  std::vector<model::Metric> data;
  for (const auto& volume : *volumes) {
    auto usage = model::GetTrimmedMetrics(getDiskUsageMetrics(volume.mount_point), 2);
    // A volume whose space cannot be read (a stalled network mount, which has no counters
    // either) is left out with its one error line.
    if (usage.empty()) continue;
    data.insert(data.end(), usage.begin(), usage.end());
    // The rates are only logged: none of them is kept.
    auto io = model::GetTrimmedMetrics(getDiskIOMetrics(counters, volume), 0);
    data.insert(data.end(), io.begin(), io.end());
  }
  return std::make_shared<const model::InputMetric>(
      model::InputMetric{.CollectTime = collect_time, .Type = "disk", .Data = std::move(data)});
}

std::vector<model::Metric> DiskCollector::getDiskUsageMetrics(const std::string& mount_point) {
  auto usage = volumes_.Usage(mount_point);
  if (!usage) {
    core::logs::Vyn().error("Get disk usage for {} error: {}", mount_point, usage.error().message);
    return {};
  }
  auto metrics = DiskUsageMetrics(*usage, mount_point);
  if (Debugging()) core::logs::Vyn().debug("Get disk usage metrics: {}", MetricsText(metrics));
  return metrics;
}

std::pair<IOCountersMap, std::optional<platform::Error>> DiskCollector::ioCounters(
    const std::vector<std::string>& names) {
  auto read = volumes_.IoCounters(query_limit_);
  const auto now = clock_.Now();
  if (!read) return {IOCountersMap{}, read.error()};

  IOCountersMap m;
  const double seconds = previous_ ? std::chrono::duration<double>(now - previous_->at).count() : 0;
  for (const auto& [id, current] : *read) {
    if (!names.empty() && !StringsHas(names, current.name)) continue;
    const platform::DiskIoCounters* before = nullptr;
    if (previous_) {
      auto it = previous_->counters.find(id);
      if (it != previous_->counters.end() && it->second.name == current.name) before = &it->second;
    }
    m[id] = before ? IoRates(*before, current, seconds) : IOCountersStat{.counters = current};
  }
  previous_ = Reading{std::move(*read), now};
  return {std::move(m), std::nullopt};
}

std::vector<model::Metric> DiskCollector::getDiskIOMetrics(const IOCountersMap& m, const platform::Volume& volume) {
  auto it = m.find(volume.id);
  if (it == m.end() || it->second.counters.name.empty()) {
    core::logs::Vyn().error("No IO data for disk({}) or disk.IOCountersStat.Name({}) is empty", volume.device,
                            it == m.end() ? "" : it->second.counters.name);
    return {};
  }
  auto metrics = DiskIoMetrics(it->second, volume.mount_point);
  if (Debugging()) core::logs::Vyn().debug("Get disk IO metrics: {}", MetricsText(metrics));
  return metrics;
}

}  // namespace agent::vyn::collectors
