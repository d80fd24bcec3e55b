#pragma once

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/deadline.h"
#include "platform/processes.h"
#include "platform/system_stats.h"
#include "platform/volumes.h"

namespace agent::vyn::collectors::testing {

// Hands out queued results in order; an empty queue fails the query, as a broken facility would.
template <typename T>
class Script {
 public:
  void Push(platform::Result<T> r) { queue_.push_back(std::move(r)); }
  void Fail(std::string message) { Push(std::unexpected(platform::DataError(std::move(message)))); }
  platform::Result<T> Next() {
    if (queue_.empty()) return std::unexpected(platform::DataError("no scripted value"));
    auto r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

 private:
  std::deque<platform::Result<T>> queue_;
};

class FakeSystemStats final : public platform::SystemStats {
 public:
  platform::Result<platform::CpuTimes> TotalCpuTimes() override { return cpu.Next(); }
  platform::Result<platform::MemoryStats> Memory() override { return memory.Next(); }
  platform::Result<platform::InterfaceCounters> Network() override { return net.Next(); }
  platform::Result<std::chrono::nanoseconds> Uptime() override { return uptime.Next(); }
  platform::Result<int> LogicalCpuCount() override { return 2; }

  Script<platform::CpuTimes> cpu;
  Script<platform::MemoryStats> memory;
  Script<platform::InterfaceCounters> net;
  Script<std::chrono::nanoseconds> uptime;
};

// Per-pid facts from maps; a pid missing from `names` is a process that has ended.
class FakeProcesses final : public platform::Processes {
 public:
  using Pid = platform::Pid;
  template <typename T>
  using Result = platform::Result<T>;

  Result<std::vector<Pid>> Pids() override {
    if (pids_error) return std::unexpected(platform::DataError(*pids_error));
    std::vector<Pid> out;
    for (const auto& [pid, name] : names) out.push_back(pid);
    return out;
  }
  Result<bool> Exists(Pid pid) override { return names.contains(pid); }
  Result<std::string> Name(Pid pid) override {
    auto it = names.find(pid);
    if (it == names.end()) return std::unexpected(Gone(pid));
    return it->second;
  }
  Result<Pid> Parent(Pid) override { return 1; }
  Result<std::string> CommandLine(Pid pid) override { return std::unexpected(Gone(pid)); }
  Result<std::int64_t> StartTimeMs(Pid pid) override {
    if (!names.contains(pid)) return std::unexpected(Gone(pid));
    return 1000;
  }
  Result<platform::ProcessTimes> CpuTimes(Pid pid) override {
    std::lock_guard lock(mutex_);
    auto it = cpu_seconds.find(pid);
    if (it == cpu_seconds.end() || it->second.empty()) return std::unexpected(Gone(pid));
    double s = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return platform::ProcessTimes{s, 0};
  }
  Result<std::uint64_t> ResidentBytes(Pid) override { return 0; }
  Result<double> MemoryPercent(Pid pid) override {
    auto it = memory_percent.find(pid);
    if (it == memory_percent.end()) return std::unexpected(Gone(pid));
    return it->second;
  }
  Result<platform::ProcessTable> Snapshot() override { return platform::ProcessTable{}; }
  Result<std::vector<platform::CommandLineEntry>> CommandLines(platform::Duration limit) override {
    last_limit = limit;
    if (command_lines_error) return std::unexpected(platform::Error{ETIMEDOUT, *command_lines_error});
    return command_lines;
  }
  Result<void> Signal(Pid, int) override { return {}; }
  Result<void> Kill(Pid) override { return {}; }

  std::map<Pid, std::string> names;
  std::map<Pid, std::vector<double>> cpu_seconds;  // successive CpuTimes readings
  std::map<Pid, double> memory_percent;
  std::optional<std::string> pids_error;
  std::vector<platform::CommandLineEntry> command_lines;
  std::optional<std::string> command_lines_error;
  platform::Duration last_limit{0};

 private:
  static platform::Error Gone(Pid pid) { return platform::Error{ESRCH, "process " + std::to_string(pid) + " is gone"}; }
  std::mutex mutex_;
};

// Volumes from fields. A mount point missing from `usage` fails its usage query. The counter
// query runs under the platform's deadline, like the real one, and hangs while `Hang` is set.
class FakeVolumes final : public platform::Volumes {
 public:
  using Counters = std::map<platform::DeviceId, platform::DiskIoCounters>;

  ~FakeVolumes() override { Hang(false); }

  platform::Result<std::vector<platform::Volume>> Partitions() override {
    if (partitions_error) return std::unexpected(platform::DataError(*partitions_error));
    return volumes;
  }
  platform::Result<platform::VolumeUsage> Usage(const std::string& mount_point) override {
    auto it = usage.find(mount_point);
    if (it == usage.end()) return std::unexpected(platform::ErrnoError("statvfs " + mount_point, EACCES));
    return it->second;
  }
  platform::Result<Counters> IoCounters(platform::Duration limit) override {
    return platform::QueryWithDeadline("fake counters", limit, [state = state_]() -> platform::Result<Counters> {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return !state->hang; });
      return state->counters;
    }, {.pending = pending_, .key = "counters", .start = platform::GoOn(threads_)});
  }

  void SetCounters(Counters counters) {
    std::lock_guard lock(state_->mutex);
    state_->counters = std::move(counters);
  }
  void Hang(bool hang) {
    std::lock_guard lock(state_->mutex);
    state_->hang = hang;
    state_->changed.notify_all();
  }

  std::vector<platform::Volume> volumes;
  std::map<std::string, platform::VolumeUsage> usage;
  std::optional<std::string> partitions_error;

 private:
  // Shared with queries that may outlive the fake.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool hang = false;  // guarded by mutex
    Counters counters;  // guarded by mutex
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<platform::PendingQueries> pending_ = std::make_shared<platform::PendingQueries>();
  runtime::SystemThreads threads_;  // runs the counter queries, as the agent's threads do
};

}  // namespace agent::vyn::collectors::testing
