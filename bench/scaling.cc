// How the monitoring work grows with the host: the CPU time of one collection tick and of one
// top-CPU inventory cycle, driven through the agent's own collectors on the real /proc, and the
// resident memory they need, optionally with N sleeping children of its own and N cron tasks
// scheduled the way the assistant does (one scheduler each, with an activation that never comes
// during the run). bench/scaling.sh runs it on hosts made larger by sleeping processes, tmpfs
// mounts, network interfaces and cron tasks.
//
//   bench_scaling [--ticks 50] [--cycles 3] [--processes N] [--cron N]
//
// Prints one line: processes, mounts, interfaces and cron tasks seen, CPU ms per tick and per
// inventory cycle (user + system of the whole process over all ticks or cycles, divided), CPU ms
// of the cron schedulers over 10 s of idling, and VmRSS and VmHWM in KiB.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "assistant/cron/scheduler.h"
#include "runtime/clock.h"
#include "runtime/timings.h"
#include "vyn/service/process_inventory.h"
#include "vyn_host.h"

extern char** environ;

namespace {

// Sleeping children that make the process table larger; killed and reaped when destroyed.
class Sleepers {
 public:
  explicit Sleepers(long n) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (long i = 0; i < n; ++i) {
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
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

 private:
  std::vector<pid_t> pids_;
};

double CpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long StatusKib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word.size() == key.size() + 1 && word.starts_with(key) && word.back() == ':') {
      long value = 0;
      status >> value;
      return value;
    }
  }
  return 0;
}

long CountLines(const char* path) {
  std::ifstream in(path);
  std::string line;
  long n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

long CountProcesses() {
  long n = 0;
  if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

bool ParseCount(std::string_view text, long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  long ticks = 50;
  long cycles = 3;
  long cron_tasks = 0;
  long sleepers = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    long* target = arg == "--ticks"       ? &ticks
                   : arg == "--cycles"    ? &cycles
                   : arg == "--processes" ? &sleepers
                   : arg == "--cron"      ? &cron_tasks
                                          : nullptr;
    const bool may_be_zero = target == &cron_tasks || target == &sleepers;
    if (target == nullptr || i + 1 >= argc || !ParseCount(argv[++i], *target) || (!may_be_zero && *target == 0)) {
      std::fprintf(stderr, "usage: bench_scaling [--ticks N] [--cycles N] [--processes N] [--cron N]\n");
      return 2;
    }
  }

  const Sleepers children(sleepers);

  // The assistant's cron tasks: one scheduler each; the first of January at midnight never
  // comes during a run, so what is measured is what waiting costs.
  agent::runtime::SystemClock cron_clock;
  agent::runtime::SystemThreads threads;
  const auto watch = std::make_shared<agent::assistant::cron::ClockWatch>(cron_clock, threads);
  std::vector<std::unique_ptr<agent::assistant::cron::Scheduler>> schedulers;
  for (long i = 0; i < cron_tasks; ++i) {
    auto scheduler = std::make_unique<agent::assistant::cron::Scheduler>(nullptr, watch);
    if (!scheduler->AddJob("0 0 1 1 *", [] {})) {
      std::fprintf(stderr, "bench_scaling: the cron expression was refused\n");
      return 1;
    }
    scheduler->Start();
    schedulers.push_back(std::move(scheduler));
  }
  double cron_idle_ms = 0;
  if (cron_tasks > 0) {
    const double before = CpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    cron_idle_ms = CpuMs() - before;
  }

  agent::bench::Host host;
  // A first tick gives the CPU and network collectors their previous state, as in the agent.
  auto classes = host.schedule->NewWindow(0);
  host.schedule->CollectTick(agent::runtime::UnixMilliseconds(host.clock.WallNow()), {}, classes);
  double tick_cpu = 0;
  for (long i = 0; i < ticks; ++i) {
    // A real window holds at most six ticks.
    if (i % 6 == 0) classes = host.schedule->NewWindow(0);
    const double before = CpuMs();
    auto sample = host.schedule->CollectTick(agent::runtime::UnixMilliseconds(host.clock.WallNow()), {}, classes);
    tick_cpu += CpuMs() - before;
    if (!sample) std::fprintf(stderr, "bench_scaling: a tick collected nothing\n");
  }

  agent::runtime::VynTimings timings;
  timings.top_cpu_measure = std::chrono::milliseconds(1);  // the interval is a wait, not work
  agent::vyn::service::ProcessInventory inventory(*host.processes, host.clock, host.threads, timings);
  const double inventory_before = CpuMs();
  std::size_t entries = 0;
  for (long i = 0; i < cycles; ++i) entries = inventory.GetTop5CpuProcessList().size();
  const double inventory_cpu = CpuMs() - inventory_before;

  std::printf(
      "processes=%ld mounts=%ld interfaces=%ld cron=%ld tick_cpu_ms=%.3f inventory_cpu_ms=%.2f entries=%zu "
      "cron_idle_cpu_ms_per_10s=%.2f rss_kib=%ld hwm_kib=%ld\n",
      CountProcesses(), CountLines("/proc/self/mountinfo"), CountLines("/proc/net/dev") - 2, cron_tasks,
      tick_cpu / static_cast<double>(ticks), inventory_cpu / static_cast<double>(cycles), entries, cron_idle_ms,
      StatusKib("VmRSS"), StatusKib("VmHWM"));
  return 0;
}
