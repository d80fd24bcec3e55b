#include "core/circuitbreaker/self_protection.h"

#include "core/circuitbreaker/single_instance.h"
#include "core/logs/loggers.h"
#include "platform/host.h"

namespace agent::core::circuitbreaker {

SelfProtection::SelfProtection(std::string working_path, runtime::Clock& clock, runtime::Threads& threads,
                               runtime::Files& files,
                               runtime::FuseTimings timings, std::function<void(int)> exit)
    : working_path_(std::move(working_path)),
      clock_(clock),
      threads_(threads),
      timings_(timings),
      exit_(std::move(exit)),
      processes_(platform::NewProcesses(threads_)),
      self_(*processes_),
      records_(RecordFilePath(working_path_), clock_, files, timings_) {
  logs::Vyn().debug("Init process instance(agent self) successfully and process instance is: {{pid: {}}}",
                    platform::OwnPid());
}

std::expected<void, std::string> SelfProtection::SingleInstanceCheck() {
  return circuitbreaker::SingleInstanceCheck(working_path_, *processes_);
}

void SelfProtection::BackOffIfNeeded(std::stop_token stop) {
  if (!records_.IsSleepNeeded()) return;
  records_.DelFile();
  records_.Sleep(stop);
}

runtime::Task SelfProtection::StartFuse(std::function<std::shared_ptr<const config::GeneralConfig>()> config) {
  fuse_.emplace(FuseDeps{.config = std::move(config),
                         .cpu_percent = [this] { return self_.CpuPercent(); },
                         .memory = [this] { return self_.ResidentBytes(); },
                         .records = records_,
                         .exit = exit_,
                         .clock = clock_,
                         .timings = timings_});
  return runtime::Task(threads_, "circuitbreaker", [this](std::stop_token stop) { fuse_->Start(stop); });
}

}  // namespace agent::core::circuitbreaker
