#pragma once

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "platform/processes.h"

namespace agent::vyn::testing {

// Processes whose existence the test decides: listed pids exist (or fail to be checked); every
// other pid does not exist. The other queries are not used by the code under test and fail.
class FakeProcesses final : public platform::Processes {
 public:
  enum class State { kRunning, kCheckFails };

  void Set(platform::Pid pid, State state) {
    std::lock_guard lock(mutex_);
    pids_[pid] = state;
  }
  void Remove(platform::Pid pid) {
    std::lock_guard lock(mutex_);
    pids_.erase(pid);
  }

  platform::Result<bool> Exists(platform::Pid pid) override {
    std::lock_guard lock(mutex_);
    auto it = pids_.find(pid);
    if (it == pids_.end()) return false;
    if (it->second == State::kCheckFails) return std::unexpected(platform::ErrnoError("kill", EPERM));
    return true;
  }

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
    return std::unexpected(platform::DataError("not available in this fake"));
  }

  std::mutex mutex_;
  std::map<platform::Pid, State> pids_;  // guarded by mutex_
};

}  // namespace agent::vyn::testing
