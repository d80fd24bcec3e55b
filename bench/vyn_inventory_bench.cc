// One top-CPU inventory cycle on the real /proc with a few hundred extra processes: the CPU time
// of the whole process per cycle (both passes run on a task of their own) and the threads it
// adds at its peak. Run by hand: build/bench_vyn_inventory.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "runtime/timings.h"
#include "vyn/service/process_inventory.h"

extern char** environ;

namespace {

namespace platform = agent::platform;

// Sleeping children that make the process table larger; killed and reaped when destroyed.
class Sleepers {
 public:
  explicit Sleepers(int n) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (int i = 0; i < n; ++i) {
      pid_t pid = 0;
      char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("3600"), nullptr};
      if (posix_spawn(&pid, "/bin/sleep", &actions, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Sleepers() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

int OwnThreads() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int n = 0;
      status >> n;
      return n;
    }
  }
  return 0;
}

// The real processes, noting the threads of this process while a pass runs and the size of the
// last pass.
class Observed final : public platform::Processes {
 public:
  template <typename T>
  using Result = platform::Result<T>;
  using Pid = platform::Pid;

  Result<platform::ProcessTable> Snapshot() override {
    peak_threads = std::max(peak_threads.load(), OwnThreads());
    auto table = real_->Snapshot();
    if (table) listed = static_cast<int>(table->processes.size());
    return table;
  }
  Result<std::vector<Pid>> Pids() override { return real_->Pids(); }
  Result<bool> Exists(Pid pid) override { return real_->Exists(pid); }
  Result<std::string> Name(Pid pid) override { return real_->Name(pid); }
  Result<Pid> Parent(Pid pid) override { return real_->Parent(pid); }
  Result<std::string> CommandLine(Pid pid) override { return real_->CommandLine(pid); }
  Result<std::int64_t> StartTimeMs(Pid pid) override { return real_->StartTimeMs(pid); }
  Result<platform::ProcessTimes> CpuTimes(Pid pid) override { return real_->CpuTimes(pid); }
  Result<std::uint64_t> ResidentBytes(Pid pid) override { return real_->ResidentBytes(pid); }
  Result<double> MemoryPercent(Pid pid) override { return real_->MemoryPercent(pid); }
  Result<std::vector<platform::CommandLineEntry>> CommandLines(platform::Duration limit) override {
    return real_->CommandLines(limit);
  }
  Result<void> Signal(Pid pid, int signal) override { return real_->Signal(pid, signal); }
  Result<void> Kill(Pid pid) override { return real_->Kill(pid); }

  std::atomic<int> peak_threads{0};
  std::atomic<int> listed{0};

 private:
  agent::runtime::SystemThreads threads_;
  std::unique_ptr<platform::Processes> real_ = platform::NewProcesses(threads_);
};

// User and system CPU seconds of the whole process so far.
std::pair<double, double> ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// The argument is the number of sleeping processes added to those the host already runs.
void BM_InventoryCycle(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  Observed processes;
  agent::runtime::VynTimings timings;
  timings.top_cpu_measure = std::chrono::milliseconds(1);  // the interval is a wait, not work
  agent::runtime::SystemClock clock;
  agent::runtime::SystemThreads threads;
  agent::vyn::service::ProcessInventory inventory(processes, clock, threads, timings);
  const int threads_before = OwnThreads();
  const auto [user_before, system_before] = ProcessCpuSeconds();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto top = inventory.GetTop5CpuProcessList();
    entries = top.size();
    benchmark::DoNotOptimize(top);
  }
  const auto [user_after, system_after] = ProcessCpuSeconds();
  const auto per_cycle_ms = [&](double seconds) { return seconds * 1000 / static_cast<double>(state.iterations()); };
  state.counters["processes"] = processes.listed.load();
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["user_cpu_ms_per_cycle"] = per_cycle_ms(user_after - user_before);
  state.counters["system_cpu_ms_per_cycle"] = per_cycle_ms(system_after - system_before);
  state.counters["extra_threads_at_peak"] = processes.peak_threads.load() - threads_before;
}
BENCHMARK(BM_InventoryCycle)->Arg(0)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A table of `size` processes that never changes but for their CPU times: each pass adds a
// different amount to each, so every process is measured and the top five are looked up.
class Synthetic final : public platform::Processes {
 public:
  template <typename T>
  using Result = platform::Result<T>;
  using Pid = platform::Pid;

  explicit Synthetic(int size) : size_(size) {}

  Result<platform::ProcessTable> Snapshot() override {
    peak_threads = std::max(peak_threads.load(), OwnThreads());
    ++passes_;
    platform::ProcessTable table;
    table.taken_at = std::chrono::steady_clock::now();
    table.processes.reserve(static_cast<std::size_t>(size_));
    for (Pid pid = 1; pid <= size_; ++pid) {
      table.processes.emplace(pid, platform::ProcessSample{.pid = pid,
                                                           .parent = 1,
                                                           .name = "process-" + std::to_string(pid),
                                                           .cpu_seconds = static_cast<double>(passes_ * (pid % 97)),
                                                           .start_time_ms = StartOf(pid),
                                                           .resident_bytes = 4096u * static_cast<unsigned>(pid)});
    }
    return table;
  }
  Result<std::vector<Pid>> Pids() override { return std::unexpected(platform::DataError("not used")); }
  Result<bool> Exists(Pid pid) override { return pid >= 1 && pid <= size_; }
  Result<std::string> Name(Pid pid) override { return "process-" + std::to_string(pid); }
  Result<Pid> Parent(Pid) override { return 1; }
  Result<std::string> CommandLine(Pid pid) override {
    return "/usr/bin/process-" + std::to_string(pid) + " --config /etc/process.conf --verbose";
  }
  Result<std::int64_t> StartTimeMs(Pid pid) override { return StartOf(pid); }
  Result<platform::ProcessTimes> CpuTimes(Pid) override { return platform::ProcessTimes{}; }
  Result<std::uint64_t> ResidentBytes(Pid) override { return 0; }
  Result<double> MemoryPercent(Pid) override { return 0.0; }
  Result<std::vector<platform::CommandLineEntry>> CommandLines(platform::Duration) override { return {}; }
  Result<void> Signal(Pid, int) override { return {}; }
  Result<void> Kill(Pid) override { return {}; }

  std::atomic<int> peak_threads{0};

 private:
  static std::int64_t StartOf(Pid pid) { return 1'700'000'000'000 + pid; }
  const int size_;
  std::atomic<long> passes_{0};
};

// The inventory cycle over a synthetic table: the measuring and ranking work of the agent
// without the cost of reading /proc. The argument is the table's size.
void BM_InventoryCycleSynthetic(benchmark::State& state) {
  Synthetic processes(static_cast<int>(state.range(0)));
  agent::runtime::VynTimings timings;
  timings.top_cpu_measure = std::chrono::milliseconds(1);  // the interval is a wait, not work
  agent::runtime::SystemClock clock;
  agent::runtime::SystemThreads threads;
  agent::vyn::service::ProcessInventory inventory(processes, clock, threads, timings);
  const int threads_before = OwnThreads();
  const auto [user_before, system_before] = ProcessCpuSeconds();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto top = inventory.GetTop5CpuProcessList();
    entries = top.size();
    benchmark::DoNotOptimize(top);
  }
  const auto [user_after, system_after] = ProcessCpuSeconds();
  const auto per_cycle_ms = [&](double seconds) { return seconds * 1000 / static_cast<double>(state.iterations()); };
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["cpu_ms_per_cycle"] = per_cycle_ms(user_after - user_before + system_after - system_before);
  state.counters["extra_threads_at_peak"] = processes.peak_threads.load() - threads_before;
}
BENCHMARK(BM_InventoryCycleSynthetic)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
