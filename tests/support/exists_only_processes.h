#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace agent::testing {

// Processes for code that only asks whether a pid exists (the monitoring settings): subclasses
// answer Exists, and every other query fails, so an unexpected use shows as an error instead of
// a made-up value.
class ExistsOnlyProcesses : public platform::Processes {
 public:
  platform::Result<std::vector<platform::Pid>> Pids() override { return Fail<std::vector<platform::Pid>>(); }
  platform::Result<std::string> Name(platform::Pid) override { return Fail<std::string>(); }
  platform::Result<platform::Pid> Parent(platform::Pid) override { return Fail<platform::Pid>(); }
  platform::Result<std::string> CommandLine(platform::Pid) override { return Fail<std::string>(); }
  platform::Result<std::int64_t> StartTimeMs(platform::Pid) override { return Fail<std::int64_t>(); }
  platform::Result<platform::ProcessTimes> CpuTimes(platform::Pid) override { return Fail<platform::ProcessTimes>(); }
  platform::Result<std::uint64_t> ResidentBytes(platform::Pid) override { return Fail<std::uint64_t>(); }
  platform::Result<double> MemoryPercent(platform::Pid) override { return Fail<double>(); }
  platform::Result<platform::ProcessTable> Snapshot() override { return Fail<platform::ProcessTable>(); }
  platform::Result<std::vector<platform::CommandLineEntry>> CommandLines(platform::Duration) override {
    return Fail<std::vector<platform::CommandLineEntry>>();
  }
  platform::Result<void> Signal(platform::Pid, int) override { return Fail<void>(); }
  platform::Result<void> Kill(platform::Pid) override { return Fail<void>(); }

 private:
  template <typename T>
  static platform::Result<T> Fail() {
    return std::unexpected(platform::DataError("not asked of this fake"));
  }
};

}  // namespace agent::testing
