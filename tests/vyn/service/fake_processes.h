#pragma once

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "platform/processes.h"
#include "support/exists_only_processes.h"

namespace agent::vyn::testing {

// Processes whose existence the test decides: listed pids exist (or fail to be checked); every
// other pid does not exist. The other queries are not used by the code under test and fail.
class FakeProcesses final : public ::agent::testing::ExistsOnlyProcesses {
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

 private:
  std::mutex mutex_;
  std::map<platform::Pid, State> pids_;  // guarded by mutex_
};

}  // namespace agent::vyn::testing
