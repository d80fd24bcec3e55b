#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "platform/system_stats.h"
#include "platform/volumes.h"
#include "runtime/clock.h"
#include "runtime/timings.h"
#include "vyn/config/vyn_config.h"
#include "vyn/model/metric.h"

namespace agent::vyn::service {

// One collector of the schedule: a sample for the tick time (milliseconds), or null.
using CollectFn = std::function<model::InputMetricPtr(int64_t collect_time_ms)>;

// CPU and memory of one enabled process. Blocks for the CPU interval; runs on a task of its own
// and may still be running after the schedule stopped waiting for it.
using ProcessCollectFn = std::function<model::InputMetricPtr(const config::HbProcess& process, int64_t collect_time_ms)>;

// Counts of the processes whose command line contains each text; once per window.
using SpecifiedCollectFn =
    std::function<model::InputMetricPtr(const std::vector<std::string>& command_lines, int64_t collect_time_ms)>;

// What the schedule collects. `system` is the fixed collector list in its order (CPU, memory,
// disk, network, TCP, load, process count); class i of a window belongs to system[i]. Each
// collector is called only by the schedule task, one call at a time, so its saved state needs
// no lock. `process` and `specified` may be empty (nothing collected for them).
struct CollectorSet {
  std::vector<CollectFn> system;
  ProcessCollectFn process;
  SpecifiedCollectFn specified;
};

// The host's collectors: CPU, memory, disk, network, TCP, load and process count, the
// per-process collector over the CPU interval, and the specified-process counts within the query
// limit. `stats`, `processes` and `volumes` must outlive the set.
std::shared_ptr<CollectorSet> NewCollectorSet(platform::SystemStats& stats, platform::Processes& processes,
                                              platform::Volumes& volumes, runtime::Clock& clock,
                                              const runtime::VynTimings& timings);

}  // namespace agent::vyn::service
