#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/result.h"
#include "runtime/threads.h"

namespace agent::platform {

using Pid = std::int32_t;

// One process as seen in a single pass over all processes.
struct ProcessSample {
  Pid pid = 0;
  Pid parent = 0;
  // The name as the system lists it, which may be cut (Linux keeps 15 bytes of it); Name()
  // gives the whole name.
  std::string name;
  double cpu_seconds = 0;        // user + system time used so far
  std::int64_t start_time_ms = 0;  // milliseconds since 1970-01-01 UTC
  std::uint64_t resident_bytes = 0;
};

// All processes at one instant. Two tables taken an interval apart give every process's CPU
// use over that interval without a thread per process.
struct ProcessTable {
  std::chrono::steady_clock::time_point taken_at;
  std::unordered_map<Pid, ProcessSample> processes;
  // Where the system counts start times from its boot, the boot time (milliseconds since
  // 1970-01-01 UTC) as the wall clock placed it when the table was taken: a clock step moves
  // every start time with it, while start_time_ms - start_time_base_ms stays the process's
  // own. 0 where the system keeps start times as instants.
  std::int64_t start_time_base_ms = 0;
};

struct ProcessCpu {
  Pid pid = 0;
  double percent = 0;  // 100 = one CPU fully busy; may exceed 100
};

// CPU percent of every process present in both tables. A pid whose start time differs between
// the tables (each from its table's base) was reused by a new process and is left out, as are
// processes that ended.
std::vector<ProcessCpu> CpuPercentBetween(const ProcessTable& before, const ProcessTable& after);

struct CommandLineEntry {
  Pid pid = 0;
  // Absent when it cannot be read or the process has none (kernel threads).
  std::optional<std::string> command_line;
};

struct ProcessTimes {
  double user = 0;    // seconds
  double system = 0;  // seconds
  double Total() const { return user + system; }
};

// Per-process facts by pid. A process may end at any moment: its queries then fail with code
// ESRCH, an ordinary outcome that callers report as "no sample" without alarm.
class Processes {
 public:
  virtual ~Processes() = default;
  virtual Result<std::vector<Pid>> Pids() = 0;
  // How many pids Pids() would list; a system may know without listing them again.
  virtual Result<std::size_t> Count() {
    auto pids = Pids();
    if (!pids) return std::unexpected(pids.error());
    return pids->size();
  }
  virtual Result<bool> Exists(Pid pid) = 0;
  // The executable's name as the process list shows it, e.g. "agent" or "bash".
  virtual Result<std::string> Name(Pid pid) = 0;
  virtual Result<Pid> Parent(Pid pid) = 0;
  // Arguments joined with single spaces.
  virtual Result<std::string> CommandLine(Pid pid) = 0;
  // Milliseconds since 1970-01-01 UTC, on the wall clock as the latest Snapshot() found it
  // where the system counts start times from its boot.
  virtual Result<std::int64_t> StartTimeMs(Pid pid) = 0;
  virtual Result<ProcessTimes> CpuTimes(Pid pid) = 0;
  virtual Result<std::uint64_t> ResidentBytes(Pid pid) = 0;
  // 100 * resident bytes / total physical memory, computed in 32-bit floating point.
  virtual Result<double> MemoryPercent(Pid pid) = 0;
  virtual Result<ProcessTable> Snapshot() = 0;
  // Command lines of all processes. Fails with ETIMEDOUT when the pass takes longer than
  // `limit`; the pass is then abandoned in the background.
  virtual Result<std::vector<CommandLineEntry>> CommandLines(Duration limit) = 0;
  virtual Result<void> Signal(Pid pid, int signal) = 0;
  // Ends the process at once.
  virtual Result<void> Kill(Pid pid) = 0;
};

// The running system's processes. Reads that may block run as short tasks of `threads`, which
// must outlive the result.
std::unique_ptr<Processes> NewProcesses(runtime::Threads& threads);

// Percent of one CPU used between successive readings of a cumulative CPU time. The first
// reading only sets the baseline and gives 0; so does a reading at the baseline's instant.
class CpuPercentMeter {
 public:
  double Next(double cpu_seconds, std::chrono::steady_clock::time_point at);

 private:
  std::optional<std::pair<double, std::chrono::steady_clock::time_point>> baseline_;
};

// CPU percent of `pid` over `interval` (two readings, a sleep between them). Fails when the
// process ends or is replaced in between, or with ECANCELED when `stop` is requested.
Result<double> MeasureCpuPercent(Processes& processes, Pid pid, Duration interval,
                                 std::stop_token stop = {});

// The agent's own CPU use since the previous call and its resident memory, for the fuse.
class SelfUsage {
 public:
  explicit SelfUsage(Processes& processes);
  // The first call sets the baseline and gives 0.
  Result<double> CpuPercent(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  Result<std::uint64_t> ResidentBytes();

 private:
  Processes& processes_;
  Pid self_;
  CpuPercentMeter meter_;
};

}  // namespace agent::platform
