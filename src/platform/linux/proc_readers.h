#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/proc_parsers.h"
#include "platform/deadline.h"
#include "platform/processes.h"
#include "platform/result.h"
#include "platform/system_stats.h"

// Thin readers of /proc. The root is a parameter so tests point them at fixture trees.
namespace agent::platform::linux {

inline const std::filesystem::path kProcRoot = "/proc";

// Whole content of a file; /proc files report size 0, so this reads to the end.
Result<std::string> ReadFile(const std::filesystem::path& path);
Result<std::string> ReadFileAt(const std::string& path);
// The rest of an open file; `path` names it in errors. The descriptor stays open.
Result<std::string> ReadToEnd(int fd, const std::string& path);

class ProcSystemStats final : public SystemStats {
 public:
  explicit ProcSystemStats(std::filesystem::path proc_root = kProcRoot);
  Result<CpuTimes> TotalCpuTimes() override;
  Result<MemoryStats> Memory() override;
  Result<InterfaceCounters> Network() override;
  Result<std::chrono::nanoseconds> Uptime() override;
  Result<int> LogicalCpuCount() override;

 private:
  std::filesystem::path root_;
  long ticks_per_second_;
};

// How long one process's command line is waited for when a name or command line is read.
inline constexpr Duration kCommandLineReadLimit = std::chrono::seconds(1);


class ProcProcesses final : public Processes {
 public:
  // Command lines are read on short tasks of `threads`, which must outlive this object.
  explicit ProcProcesses(runtime::Threads& threads, std::filesystem::path proc_root = kProcRoot,
                         Duration command_line_limit = kCommandLineReadLimit);
  Result<std::vector<Pid>> Pids() override;
  Result<std::size_t> Count() override;
  Result<bool> Exists(Pid pid) override;
  Result<std::string> Name(Pid pid) override;
  Result<Pid> Parent(Pid pid) override;
  Result<std::string> CommandLine(Pid pid) override;
  Result<std::int64_t> StartTimeMs(Pid pid) override;
  Result<ProcessTimes> CpuTimes(Pid pid) override;
  Result<std::uint64_t> ResidentBytes(Pid pid) override;
  Result<double> MemoryPercent(Pid pid) override;
  Result<ProcessTable> Snapshot() override;
  Result<std::vector<CommandLineEntry>> CommandLines(Duration limit) override;
  Result<void> Signal(Pid pid, int signal) override;
  Result<void> Kill(Pid pid) override;

 private:
  Result<PidStat> ReadPidStat(Pid pid);
  Result<std::vector<std::string>> ReadArgs(Pid pid);
  // The boot time as last read; `reread` reads it again from /proc/stat, whose btime follows
  // the wall clock when it is stepped.
  Result<std::int64_t> BootTimeMs(bool reread = false);
  std::int64_t StartMs(std::int64_t boot_ms, std::uint64_t start_ticks) const;

  runtime::Threads& threads_;
  std::filesystem::path root_;
  long ticks_per_second_;
  long page_size_;
  Duration command_line_limit_;
  // Command-line reads still under way, also after their caller gave up on them: a read stuck
  // on one process makes later reads of that process (or later passes over all of them) fail
  // at once instead of piling up threads.
  std::shared_ptr<PendingQueries> pending_;
  // The kernel's marks of the last count: tasks made since boot and tasks alive.
  struct TaskMarks {
    std::uint64_t forks = 0;
    std::uint64_t alive = 0;
    bool operator==(const TaskMarks&) const = default;
  };
  std::optional<TaskMarks> ReadTaskMarks() const;
  std::mutex count_mutex_;
  std::optional<TaskMarks> counted_marks_;  // guarded by count_mutex_
  std::size_t counted_ = 0;                 // guarded by count_mutex_
  std::mutex boot_mutex_;
  std::optional<std::int64_t> boot_time_ms_;  // guarded by boot_mutex_; read again by each Snapshot
};

}  // namespace agent::platform::linux
