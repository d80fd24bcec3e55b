#pragma once

#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace agent::vyn::testing {

// One process as the test describes it: CPU seconds used at each pass and its start time.
struct FakeProcess {
  platform::Pid pid = 0;
  std::string name;
  double cpu_before = 0;
  double cpu_after = 0;
  std::int64_t start_ms = 1700000000000;
};

// Processes for the inventory: passes over all processes alternate between a start pass, with
// every listed process at its `cpu_before`, and an end pass at `cpu_after`, each taken exactly
// `interval` after the one before whatever the real time, so the CPU percents are known. Processes are `running` (listed at the end) or not;
// start times, names and command lines read after the passes come from their own maps, a
// missing entry failing as for an ended process.
class FakeProcessTable final : public platform::Processes {
 public:
  using Pid = platform::Pid;
  template <typename T>
  using Result = platform::Result<T>;

  void Add(const FakeProcess& p, const std::string& cmdline = "") {
    std::lock_guard lock(mutex_);
    processes_[p.pid] = p;
    start_now[p.pid] = p.start_ms;
    names[p.pid] = p.name;
    cmdlines[p.pid] = cmdline.empty() ? "/usr/bin/" + p.name : cmdline;
  }

  Result<platform::ProcessTable> Snapshot() override {
    std::unique_lock lock(mutex_);
    const int pass = passes_++;
    gate_.wait(lock, [&] { return !(hang_from_ >= 0 && pass >= hang_from_) || released_; });
    if (pass < static_cast<int>(pass_errors.size()) && pass_errors[pass]) {
      return std::unexpected(platform::DataError(*pass_errors[pass]));
    }
    platform::ProcessTable table;
    const bool end = pass % 2 == 1;
    table.taken_at = kEpoch + pass * interval;
    for (const auto& [pid, p] : processes_) {
      if (end && ended_between.contains(pid)) continue;
      platform::ProcessSample s{.pid = pid, .parent = 1, .name = p.name,
                                .cpu_seconds = end ? p.cpu_after : p.cpu_before,
                                .start_time_ms = p.start_ms, .resident_bytes = 0};
      if (end && replaced_between.contains(pid)) s.start_time_ms += 1;
      table.processes.emplace(pid, s);
    }
    return table;
  }
  Result<std::int64_t> StartTimeMs(Pid pid) override { return Lookup(start_now, pid); }
  Result<std::string> Name(Pid pid) override { return Lookup(names, pid); }
  Result<std::string> CommandLine(Pid pid) override { return Lookup(cmdlines, pid); }

  // Passes from this one on (0 is the first) hang until Release.
  void HangFrom(int pass) {
    std::lock_guard lock(mutex_);
    hang_from_ = pass;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    gate_.notify_all();
  }
  ~FakeProcessTable() override { Release(); }

  Result<std::vector<Pid>> Pids() override { return Fail<std::vector<Pid>>(); }
  Result<bool> Exists(Pid) override { return Fail<bool>(); }
  Result<Pid> Parent(Pid) override { return Fail<Pid>(); }
  Result<platform::ProcessTimes> CpuTimes(Pid) override { return Fail<platform::ProcessTimes>(); }
  Result<std::uint64_t> ResidentBytes(Pid) override { return Fail<std::uint64_t>(); }
  Result<double> MemoryPercent(Pid) override { return Fail<double>(); }
  Result<std::vector<platform::CommandLineEntry>> CommandLines(platform::Duration) override {
    return Fail<std::vector<platform::CommandLineEntry>>();
  }
  Result<void> Signal(Pid, int) override { return Fail<void>(); }
  Result<void> Kill(Pid) override { return Fail<void>(); }

  int Passes() {
    std::lock_guard lock(mutex_);
    return passes_;
  }

  // Set before the inventory runs; read by it.
  std::chrono::milliseconds interval{60000};
  std::vector<std::optional<std::string>> pass_errors;  // by pass
  std::set<Pid> ended_between;     // missing from end passes
  std::set<Pid> replaced_between;  // another start time in end passes
  std::map<Pid, std::int64_t> start_now;
  std::map<Pid, std::string> names;
  std::map<Pid, std::string> cmdlines;

 private:
  static inline const auto kEpoch = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

  template <typename T>
  Result<T> Lookup(const std::map<Pid, T>& map, Pid pid) {
    std::lock_guard lock(mutex_);
    auto it = map.find(pid);
    if (it == map.end()) return std::unexpected(platform::Error{ESRCH, "process " + std::to_string(pid) + " is gone"});
    return it->second;
  }
  template <typename T>
  static Result<T> Fail() {
    return std::unexpected(platform::DataError("not available in this fake"));
  }

  std::mutex mutex_;
  std::condition_variable gate_;
  std::map<Pid, FakeProcess> processes_;  // guarded by mutex_
  int passes_ = 0;                        // guarded by mutex_
  int hang_from_ = -1;                // guarded by mutex_
  bool released_ = false;                 // guarded by mutex_
};

}  // namespace agent::vyn::testing
