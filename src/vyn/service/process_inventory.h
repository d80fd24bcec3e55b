#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "platform/deadline.h"
#include "platform/processes.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/task_group.h"
#include "runtime/timings.h"
#include "vyn/model/process_info.h"
#include "vyn/model/top_cpu.h"

namespace agent::vyn::service {

// The top-CPU inventory. The CPU use of every process over the measuring interval comes from two
// passes over all processes, one at each end, so a measurement costs one short task at a time
// whatever the number of processes, never a thread per process.
class ProcessInventory {
 public:
  static constexpr std::size_t kTop = 5;

  // `processes`, `clock` and `threads` must outlive the inventory.
  ProcessInventory(platform::Processes& processes, runtime::Clock& clock, runtime::Threads& threads,
                   const runtime::VynTimings& timings)
      : processes_(processes), clock_(clock), timings_(timings), tasks_(threads) {}
  // Waits for a pass over the processes that is still running.
  ~ProcessInventory() = default;

  ProcessInventory(const ProcessInventory&) = delete;
  ProcessInventory& operator=(const ProcessInventory&) = delete;

  // One measurement: the busiest processes that still run, busiest first, at most kTop. Blocks
  // for the measuring interval. Empty when nothing could be measured or `stop` was requested.
  model::ChProcessList GetTop5CpuProcessList(std::stop_token stop = {});

  // Puts one measurement on the queue every period, also an empty one, until `stop`.
  void StartProcessInfoCollectTask(std::stop_token stop, runtime::Channel<model::ChProcessList>& chProcessInfo);

 private:
  // All processes within the pass limit. One pass at a time: a pass that hangs makes the next
  // ones fail at once instead of adding threads.
  platform::Result<platform::ProcessTable> Snapshot();
  // The processes of both tables with their CPU percent; the others are logged as lost.
  model::CPUProcessList Measure(const platform::ProcessTable& before, const platform::ProcessTable& after);
  // The first kTop of the sorted list that are still the processes measured, with name and
  // command line read now.
  model::ChProcessList TakeTop(const model::CPUProcessList& sorted, const platform::ProcessTable& after);

  platform::Processes& processes_;
  runtime::Clock& clock_;
  const runtime::VynTimings timings_;
  std::shared_ptr<platform::PendingQueries> pending_ = std::make_shared<platform::PendingQueries>();
  runtime::TaskGroup tasks_;  // last member: waited for before anything else goes
};

// The inventory's periodic task, as the service starts it; it owns its inventory.
std::function<void(std::stop_token, runtime::Channel<model::ChProcessList>&)> NewProcessInfoCollectTask(
    platform::Processes& processes, runtime::Clock& clock, runtime::Threads& threads,
    const runtime::VynTimings& timings);

}  // namespace agent::vyn::service
