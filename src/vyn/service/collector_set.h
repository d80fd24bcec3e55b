#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vyn/config/vyn_config.h"
#include "vyn/model/metric.h"

namespace agent::vyn::service {

// One collector of the schedule: a sample for the tick time (milliseconds), or nothing.
using CollectFn = std::function<std::optional<model::InputMetric>(int64_t collect_time_ms)>;

// CPU and memory of one enabled process. Blocks for the CPU interval; runs on a task of its own
// and may still be running after the schedule stopped waiting for it.
using ProcessCollectFn =
    std::function<std::optional<model::InputMetric>(const config::HbProcess& process, int64_t collect_time_ms)>;

// Counts of the processes whose command line contains each text; once per window.
using SpecifiedCollectFn = std::function<std::optional<model::InputMetric>(
    const std::vector<std::string>& command_lines, int64_t collect_time_ms)>;

// What the schedule collects. `system` is the fixed collector list in its order (CPU, memory,
// disk, network, TCP, load, process count); class i of a window belongs to system[i]. Each
// collector is called only by the schedule task, one call at a time, so its saved state needs
// no lock. `process` and `specified` may be empty (nothing collected for them).
struct CollectorSet {
  std::vector<CollectFn> system;
  ProcessCollectFn process;
  SpecifiedCollectFn specified;
};

}  // namespace agent::vyn::service
