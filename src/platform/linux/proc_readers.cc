#include "platform/linux/proc_readers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <functional>

#include "platform/deadline.h"
#include "platform/linux/proc_parsers.h"

namespace agent::platform::linux {
namespace {

Error Gone(Pid pid) { return Error{ESRCH, "process " + std::to_string(pid) + " does not exist"}; }

// Read with plain readdir: a std::filesystem iterator builds and splits a path per entry, and
// the process list is read every collection.
Result<std::vector<Pid>> ListPids(const std::filesystem::path& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return std::unexpected(ErrnoError("list " + root.string(), errno));
  std::vector<Pid> pids;
  pids.reserve(512);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    Pid pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(ErrnoError("list " + root.string(), err));
  return pids;
}

// root/pid/file as a plain string: a std::filesystem::path splits itself into components on
// every construction, which costs more than the read for small /proc files.
std::string PidFilePath(const std::filesystem::path& root, Pid pid, const char* file) {
  std::string path = root.native();
  path += '/';
  path += std::to_string(pid);
  path += '/';
  path += file;
  return path;
}

// A reader's view of a process file: a vanished process is ESRCH, anything else keeps its errno.
Result<std::string> ReadPidFile(const std::filesystem::path& root, Pid pid, const char* file) {
  auto text = ReadFileAt(PidFilePath(root, pid, file));
  if (!text && (text.error().code == ENOENT || text.error().code == ESRCH)) return std::unexpected(Gone(pid));
  return text;
}

std::optional<std::string> CommandLineOf(const std::filesystem::path& root, Pid pid) {
  auto raw = ReadPidFile(root, pid, "cmdline");
  if (!raw || raw->empty()) return std::nullopt;
  return JoinCmdline(ParseCmdline(*raw));
}

// Whether the full name may need the command line: the kernel cuts names to 15 bytes, and a
// kernel thread's command line is empty anyway (most long names on a host are kernel workers,
// and each read of a command line is a bounded read with a hand-over to another thread).
bool NameMayBeCut(const PidStat& stat) { return stat.comm.size() >= 15 && !stat.kernel_thread; }

}  // namespace

namespace {

// Reads a process's cmdline-like file on a task of its own, waiting at most `limit`: the read
// can block for as long as the kernel holds that process's memory lock. The key stays taken
// until the read returns, so a stuck process parks one thread in all, never one per call.
// `read` is told when it was given up on, so a long pass can stop early.
template <typename T>
Result<T> BoundedRead(runtime::Threads& threads, const std::shared_ptr<PendingQueries>& pending, std::string key,
                      const std::string& what, Duration limit,
                      std::function<Result<T>(const std::atomic<bool>& abandoned)> read) {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto result = QueryWithDeadline(what, limit, [abandoned, read = std::move(read)] { return read(*abandoned); },
                                  DeadlineOptions{.pending = pending, .key = std::move(key), .start = GoOn(threads)});
  if (!result && result.error().code == ETIMEDOUT) *abandoned = true;
  return result;
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) { return ReadFileAt(path.native()); }

Result<std::string> ReadFileAt(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  auto out = ReadToEnd(fd, path);
  ::close(fd);
  return out;
}

Result<std::string> ReadToEnd(int fd, const std::string& path) {
  std::string out;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError("read " + path, errno));
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

ProcSystemStats::ProcSystemStats(std::filesystem::path proc_root)
    : root_(std::move(proc_root)), ticks_per_second_(::sysconf(_SC_CLK_TCK)) {}

Result<CpuTimes> ProcSystemStats::TotalCpuTimes() {
  return AndThen(ReadFile(root_ / "stat"), [&](const std::string& text) { return ParseStatCpu(text, ticks_per_second_); });
}

Result<MemoryStats> ProcSystemStats::Memory() {
  return AndThen(ReadFile(root_ / "meminfo"), [](const std::string& text) { return ParseMeminfo(text); });
}

Result<InterfaceCounters> ProcSystemStats::Network() {
  return AndThen(ReadFile(root_ / "net" / "dev"), [](const std::string& text) { return ParseNetDev(text); });
}

Result<std::chrono::nanoseconds> ProcSystemStats::Uptime() {
  return AndThen(ReadFile(root_ / "uptime"), [](const std::string& text) { return ParseUptime(text); });
}

Result<int> ProcSystemStats::LogicalCpuCount() {
  return AndThen(ReadFile(root_ / "stat"), [](const std::string& text) { return ParseStatCpuCount(text); });
}

ProcProcesses::ProcProcesses(runtime::Threads& threads, std::filesystem::path proc_root, Duration command_line_limit)
    : threads_(threads),
      root_(std::move(proc_root)),
      ticks_per_second_(::sysconf(_SC_CLK_TCK)),
      page_size_(::sysconf(_SC_PAGESIZE)),
      command_line_limit_(command_line_limit),
      pending_(std::make_shared<PendingQueries>()) {}

Result<PidStat> ProcProcesses::ReadPidStat(Pid pid) {
  auto text = ReadPidFile(root_, pid, "stat");
  if (!text) return std::unexpected(text.error());
  return ParsePidStat(*text);
}

Result<std::vector<std::string>> ProcProcesses::ReadArgs(Pid pid) {
  const std::string path = PidFilePath(root_, pid, "cmdline");
  auto raw = BoundedRead<std::string>(
      threads_, pending_, path, "reading " + path, command_line_limit_,
      [root = root_, pid](const std::atomic<bool>&) { return ReadPidFile(root, pid, "cmdline"); });
  if (!raw) return std::unexpected(raw.error());
  return ParseCmdline(*raw);
}

Result<std::int64_t> ProcProcesses::BootTimeMs(bool reread) {
  std::lock_guard lock(boot_mutex_);
  if (boot_time_ms_ && !reread) return *boot_time_ms_;
  auto boot = AndThen(ReadFile(root_ / "stat"), [](const std::string& text) { return ParseStatBootTime(text); });
  if (!boot) {
    if (boot_time_ms_) return *boot_time_ms_;  // the last one read rather than none
    return std::unexpected(boot.error());
  }
  boot_time_ms_ = *boot * 1000;
  return *boot_time_ms_;
}

std::int64_t ProcProcesses::StartMs(std::int64_t boot_ms, std::uint64_t start_ticks) const {
  return boot_ms + static_cast<std::int64_t>(start_ticks * 1000 / static_cast<std::uint64_t>(ticks_per_second_));
}

Result<std::vector<Pid>> ProcProcesses::Pids() { return ListPids(root_); }

std::optional<ProcProcesses::TaskMarks> ProcProcesses::ReadTaskMarks() const {
  auto forks = AndThen(ReadFile(root_ / "stat"), [](const std::string& text) { return ParseStatForks(text); });
  auto alive = AndThen(ReadFile(root_ / "loadavg"), [](const std::string& text) { return ParseLoadavgTasks(text); });
  if (!forks || !alive) return std::nullopt;
  return TaskMarks{.forks = *forks, .alive = *alive};
}

// Listing /proc costs the kernel about a microsecond per process, every tick. A task is never
// made without the fork count moving, nor released without the count of live tasks falling
// (unless a new one made it move too), so while both marks stand still no pid came or went
// and the last count holds, whatever the namespace: two small reads instead of the listing.
Result<std::size_t> ProcProcesses::Count() {
  // Taken before the listing: a task made or ended during it moves them, and the next count
  // lists again.
  const auto marks = ReadTaskMarks();
  std::lock_guard lock(count_mutex_);
  if (marks && counted_marks_ == marks) return counted_;
  auto pids = ListPids(root_);
  if (!pids) return std::unexpected(pids.error());
  counted_marks_ = marks;
  counted_ = pids->size();
  return counted_;
}

Result<bool> ProcProcesses::Exists(Pid pid) {
  if (pid <= 0) return false;
  std::error_code ec;
  bool exists = std::filesystem::is_directory(root_ / std::to_string(pid), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(ErrnoError("stat process " + std::to_string(pid), ec.value()));
  }
  return exists;
}

Result<std::string> ProcProcesses::Name(Pid pid) {
  auto read = ReadPidStat(pid);
  if (!read) return std::unexpected(read.error());
  std::vector<std::string> args;
  if (NameMayBeCut(*read)) args = ReadArgs(pid).value_or(std::vector<std::string>{});
  return ProcessName(read->comm, args);
}

Result<Pid> ProcProcesses::Parent(Pid pid) {
  return Map(ReadPidStat(pid), [](const PidStat& r) { return r.parent; });
}

Result<std::string> ProcProcesses::CommandLine(Pid pid) {
  return Map(ReadArgs(pid), [](const std::vector<std::string>& args) { return JoinCmdline(args); });
}

Result<std::int64_t> ProcProcesses::StartTimeMs(Pid pid) {
  auto read = ReadPidStat(pid);
  if (!read) return std::unexpected(read.error());
  auto boot = BootTimeMs();
  if (!boot) return std::unexpected(boot.error());
  return StartMs(*boot, read->start_ticks);
}

Result<ProcessTimes> ProcProcesses::CpuTimes(Pid pid) {
  double tick = 1.0 / static_cast<double>(ticks_per_second_);
  return Map(ReadPidStat(pid), [tick](const PidStat& r) {
    return ProcessTimes{static_cast<double>(r.utime_ticks) * tick, static_cast<double>(r.stime_ticks) * tick};
  });
}

Result<std::uint64_t> ProcProcesses::ResidentBytes(Pid pid) {
  auto page = static_cast<std::uint64_t>(page_size_);
  return Map(ReadPidStat(pid), [page](const PidStat& r) {
    return r.rss_pages > 0 ? static_cast<std::uint64_t>(r.rss_pages) * page : 0;
  });
}

Result<double> ProcProcesses::MemoryPercent(Pid pid) {
  auto rss = ResidentBytes(pid);
  if (!rss) return std::unexpected(rss.error());
  auto memory = AndThen(ReadFile(root_ / "meminfo"), [](const std::string& text) { return ParseMeminfo(text); });
  if (!memory) return std::unexpected(memory.error());
  float percent = 100 * static_cast<float>(*rss) / static_cast<float>(memory->total);
  return static_cast<double>(percent);
}

Result<ProcessTable> ProcProcesses::Snapshot() {
  // Once per pass, not per process: a time-sync step since the last pass moves the start
  // times with the clock, as the kernel's boot time moves.
  auto boot = BootTimeMs(true);
  if (!boot) return std::unexpected(boot.error());
  ProcessTable table;
  table.taken_at = std::chrono::steady_clock::now();
  table.start_time_base_ms = *boot;
  auto pids = Pids();
  if (!pids) return std::unexpected(pids.error());
  double tick = 1.0 / static_cast<double>(ticks_per_second_);
  for (Pid pid : *pids) {
    auto read = ReadPidStat(pid);
    if (!read) continue;  // ended during the pass
    const PidStat& s = *read;
    // The name as the kernel keeps it: resolving a cut name costs a bounded command-line read,
    // and a few stuck ones would push the pass over its limit. Name() resolves it for the few
    // processes that are posted.
    table.processes.emplace(pid, ProcessSample{
                                     pid, s.parent, s.comm,
                                     static_cast<double>(s.utime_ticks + s.stime_ticks) * tick,
                                     StartMs(*boot, s.start_ticks),
                                     s.rss_pages > 0 ? static_cast<std::uint64_t>(s.rss_pages) * static_cast<std::uint64_t>(page_size_) : 0});
  }
  return table;
}

Result<std::vector<CommandLineEntry>> ProcProcesses::CommandLines(Duration limit) {
  // One pass over every process; a pass stuck on one process blocks later passes.
  return BoundedRead<std::vector<CommandLineEntry>>(
      threads_, pending_, "*", "listing process command lines", limit, [root = root_](const std::atomic<bool>& abandoned) {
        return Map(ListPids(root), [&](const std::vector<Pid>& pids) {
          std::vector<CommandLineEntry> entries;
          for (Pid pid : pids) {
            if (abandoned.load()) break;
            entries.push_back(CommandLineEntry{pid, CommandLineOf(root, pid)});
          }
          return entries;
        });
      });
}

Result<void> ProcProcesses::Signal(Pid pid, int signal) {
  if (pid <= 0) return std::unexpected(Error{EINVAL, "invalid pid " + std::to_string(pid)});
  if (::kill(pid, signal) != 0) {
    return std::unexpected(ErrnoError("signal " + std::to_string(signal) + " to process " + std::to_string(pid), errno));
  }
  return {};
}

Result<void> ProcProcesses::Kill(Pid pid) { return Signal(pid, SIGKILL); }

}  // namespace agent::platform::linux

namespace agent::platform {

std::unique_ptr<SystemStats> NewSystemStats() { return std::make_unique<linux::ProcSystemStats>(); }
std::unique_ptr<Processes> NewProcesses(runtime::Threads& threads) {
  return std::make_unique<linux::ProcProcesses>(threads);
}

}  // namespace agent::platform
