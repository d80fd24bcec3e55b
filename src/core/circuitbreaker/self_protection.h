#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/circuitbreaker/fuse.h"
#include "core/circuitbreaker/trip_records.h"
#include "platform/processes.h"
#include "runtime/task.h"
#include "runtime/timings.h"

namespace agent::core::circuitbreaker {

// The three protections in the order the start-up runs them: the single-instance guard, the
// restart back-off, and (once the services run) the fuse task. Built during process-wide
// start-up, where it takes the handle on the agent's own process and fixes the record path.
class SelfProtection {
 public:
  // `working_path`: the executable's absolute directory. `exit`: how the fuse ends the process.
  // `threads` starts the fuse task and the bounded reads of the agent's own process; `files`
  // is what the record file is reached through.
  SelfProtection(std::string working_path, runtime::Clock& clock, runtime::Threads& threads, runtime::Files& files,
                 runtime::FuseTimings timings, std::function<void(int)> exit);

  std::expected<void, std::string> SingleInstanceCheck();

  // Deletes the record file and pauses when the agent tripped often in the recent past.
  void BackOffIfNeeded(std::stop_token stop = {});

  // Starts the fuse on its own task; the task ends only on a stop request (tests).
  runtime::Task StartFuse(std::function<std::shared_ptr<const config::GeneralConfig>()> config);

  const TripRecordFile& Records() const { return records_; }

 private:
  const std::string working_path_;
  runtime::Clock& clock_;
  runtime::Threads& threads_;
  const runtime::FuseTimings timings_;
  std::function<void(int)> exit_;
  std::unique_ptr<platform::Processes> processes_;
  platform::SelfUsage self_;
  TripRecordFile records_;
  std::optional<CircuitBreaker> fuse_;
};

}  // namespace agent::core::circuitbreaker
