#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "platform/host.h"
#include "platform/processes.h"

namespace agent::platform {
namespace {

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::vector<ProcessCpu> CpuPercentBetween(const ProcessTable& before, const ProcessTable& after) {
  std::vector<ProcessCpu> out;
  double wall = Seconds(after.taken_at - before.taken_at);
  if (wall <= 0) return out;
  for (const auto& [pid, now] : after.processes) {
    auto then = before.processes.find(pid);
    if (then == before.processes.end() ||
        then->second.start_time_ms - before.start_time_base_ms != now.start_time_ms - after.start_time_base_ms) {
      continue;
    }
    double used = now.cpu_seconds - then->second.cpu_seconds;
    out.push_back(ProcessCpu{pid, used > 0 ? used / wall * 100 : 0});
  }
  return out;
}

double CpuPercentMeter::Next(double cpu_seconds, std::chrono::steady_clock::time_point at) {
  auto previous = baseline_;
  baseline_.emplace(cpu_seconds, at);
  if (!previous) return 0;
  double wall = Seconds(at - previous->second);
  if (wall <= 0) return 0;
  return (cpu_seconds - previous->first) / wall * 100;
}

Result<double> MeasureCpuPercent(Processes& processes, Pid pid, Duration interval, std::stop_token stop) {
  auto start_time = processes.StartTimeMs(pid);
  if (!start_time) return std::unexpected(start_time.error());
  auto first = processes.CpuTimes(pid);
  if (!first) return std::unexpected(first.error());
  auto began = std::chrono::steady_clock::now();

  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, interval, [] { return false; });
  if (stop.stop_requested()) return std::unexpected(Error{ECANCELED, "measurement stopped"});

  auto second = processes.CpuTimes(pid);
  auto ended = std::chrono::steady_clock::now();
  if (!second) return std::unexpected(second.error());
  auto start_again = processes.StartTimeMs(pid);
  if (!start_again) return std::unexpected(start_again.error());
  if (*start_again != *start_time) {
    return std::unexpected(Error{ESRCH, "process " + std::to_string(pid) + " was replaced during the measurement"});
  }
  double wall = Seconds(ended - began);
  if (wall <= 0) return 0.0;
  return (second->Total() - first->Total()) / wall * 100;
}

SelfUsage::SelfUsage(Processes& processes) : processes_(processes), self_(OwnPid()) {}

Result<double> SelfUsage::CpuPercent(std::chrono::steady_clock::time_point now) {
  return Map(processes_.CpuTimes(self_), [&](const ProcessTimes& t) { return meter_.Next(t.Total(), now); });
}

Result<std::uint64_t> SelfUsage::ResidentBytes() { return processes_.ResidentBytes(self_); }

}  // namespace agent::platform
