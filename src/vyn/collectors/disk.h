#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/volumes.h"
#include "runtime/clock.h"
#include "vyn/collectors/collectors.h"
#include "vyn/model/metric.h"

namespace agent::vyn::collectors {

// The platform's cumulative counters of one device with its rates per second since the
// previous reading. The rates are logged, never posted.
// Type and member names kept as the design documents have them.
struct IOCountersStat {
  platform::DiskIoCounters counters;
  std::uint64_t DiskReadsPerSec = 0;
  std::uint64_t DiskWritesPerSec = 0;
  std::uint64_t DiskReadBytesPerSec = 0;
  std::uint64_t DiskWriteBytesPerSec = 0;
};

using IOCountersMap = std::map<platform::DeviceId, IOCountersStat>;

// `current` with its rates over the `seconds` since `previous`, rounded to whole numbers. A
// counter that went down (the device was attached anew) and an interval that is not positive
// give 0.
IOCountersStat IoRates(const platform::DiskIoCounters& previous, const platform::DiskIoCounters& current,
                       double seconds);

// True when some element, with surrounding white space removed, equals `text`.
bool StringsHas(const std::vector<std::string>& list, std::string_view text);

// disk_free (GB), disk_usedPercent, disk_total (GB), disk_used (GB), each prefixed with the
// mount point; 1 GB = 2^30 bytes, free counts every free block.
std::vector<model::Metric> DiskUsageMetrics(const platform::VolumeUsage& usage, const std::string& mount_point);

// disk_agt_read_bytes_rate, disk_agt_read_requests_rate, disk_agt_write_bytes_rate,
// disk_agt_write_requests_rate, each prefixed with the mount point.
std::vector<model::Metric> DiskIoMetrics(const IOCountersStat& stat, const std::string& mount_point);

// disk_free and disk_usedPercent of every volume, prefixed with its mount point, in the order of
// the volume list. Each call also reads the devices' I/O counters within `query_limit` and logs
// their rates; a slow or failed counter query costs at most the limit and never the usage.
class DiskCollector final : public CollectorInterface {
 public:
  // `clock` times the readings the rates are taken between.
  DiskCollector(platform::Volumes& volumes, runtime::Clock& clock, platform::Duration query_limit)
      : volumes_(volumes), clock_(clock), query_limit_(query_limit) {}
  model::InputMetricPtr Collect(std::int64_t collect_time) override;

  // The four usage metrics of one mount point, or none (logged) when its space cannot be read.
  // getDiskUsageMetrics, ioCounters and getDiskIOMetrics keep the names the design documents give them.
  std::vector<model::Metric> getDiskUsageMetrics(const std::string& mount_point);
  // Counters of the devices whose kernel name is in `names` (all when empty), with their rates
  // since the previous call (0 on the first). On failure: an empty map and the error.
  std::pair<IOCountersMap, std::optional<platform::Error>> ioCounters(const std::vector<std::string>& names);
  // The rate metrics of `volume`, or none (logged) when the map has no counters for its device.
  std::vector<model::Metric> getDiskIOMetrics(const IOCountersMap& m, const platform::Volume& volume);

 private:
  struct Reading {
    std::map<platform::DeviceId, platform::DiskIoCounters> counters;
    runtime::MonotonicTime at;
  };

  platform::Volumes& volumes_;
  runtime::Clock& clock_;
  platform::Duration query_limit_;
  std::optional<Reading> previous_;  // the last counters read, for the rates
};

}  // namespace agent::vyn::collectors
