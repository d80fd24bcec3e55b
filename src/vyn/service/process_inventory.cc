#include "vyn/service/process_inventory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/logs/loggers.h"
#include "runtime/task.h"
#include "runtime/ticker.h"

namespace agent::vyn::service {
namespace {

bool Debugging() { return core::logs::Vyn().should_log(spdlog::level::debug); }

std::vector<platform::Pid> SortedPids(const platform::ProcessTable& table) {
  std::vector<platform::Pid> pids;
  pids.reserve(table.processes.size());
  for (const auto& [pid, sample] : table.processes) pids.push_back(pid);
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace

platform::Result<platform::ProcessTable> ProcessInventory::Snapshot() {
  return platform::QueryWithDeadline(
      "pass over all processes", timings_.top_cpu_pass_limit, [&processes = processes_] { return processes.Snapshot(); },
      {.pending = pending_,
       .key = "snapshot",
       .start = [this](std::string_view name, std::function<void()> body) { return tasks_.Go(name, std::move(body)); }});
}

model::ChProcessList ProcessInventory::GetTop5CpuProcessList(std::stop_token stop) {
  auto& log = core::logs::Vyn();
  log.debug("Enter GetTop5CpuProcessList");
  auto before = Snapshot();
  if (!before) {
    log.error("GetTop5CpuProcessList get all process failed and error is: {}", before.error().message);
    return {};
  }
  if (before->processes.empty()) {
    log.warn("GetTop5CpuProcessList returns all process as empty");
    return {};
  }
  const auto pids = SortedPids(*before);
  if (Debugging()) {
    std::string text;
    for (platform::Pid pid : pids) text += fmt::format("{{\"pid\":{}}}", pid);
    log.debug("GetTop5CpuProcessList get all process successfully, processes are: {}", text);
    log.debug("GetTop5CpuProcessList starts getting all process cpu percent");
    for (platform::Pid pid : pids) log.debug("GetTop5CpuProcessList in for and pid is: {}", pid);
  }

  if (!runtime::SleepFor(clock_, stop, timings_.top_cpu_measure)) return {};
  auto after = Snapshot();
  model::CPUProcessList measured;
  if (after) {
    measured = Measure(*before, *after);
  } else {
    // Every measurement ended with the pass: none of them has a result.
    for (platform::Pid pid : pids) {
      if (after.error().code == ETIMEDOUT) {
        log.error("GetTop5CpuProcessList get cpu percent timeout(PID:{})", pid);
      } else {
        log.error("GetTop5CpuProcessList get cpu percent failed(PID:{}) and error is: {}. Maybe the process has died "
                  "in most cases.",
                  pid, after.error().message);
      }
    }
  }
  if (Debugging()) {
    log.debug("GetTop5CpuProcessList finish getting all process cpu percent, all process list is: {}",
              model::CPUProcessListText(measured));
  }

  model::SortByCpu(measured);
  auto top = after ? TakeTop(measured, *after) : model::ChProcessList{};
  if (Debugging()) log.debug("Top 5 process list is: {}", model::ProcessListText(top));
  return top;
}

model::CPUProcessList ProcessInventory::Measure(const platform::ProcessTable& before,
                                                const platform::ProcessTable& after) {
  auto& log = core::logs::Vyn();
  model::CPUProcessList measured;
  const auto percents = platform::CpuPercentBetween(before, after);
  measured.reserve(percents.size());
  for (const auto& p : percents) measured.push_back(model::CPUProcess{.Pid = p.pid, .CPU = p.percent});
  std::sort(measured.begin(), measured.end(), [](const auto& a, const auto& b) { return a.Pid < b.Pid; });

  for (platform::Pid pid : SortedPids(before)) {
    const bool ok = std::binary_search(measured.begin(), measured.end(), model::CPUProcess{.Pid = pid},
                                       [](const auto& a, const auto& b) { return a.Pid < b.Pid; });
    if (ok) {
      log.debug("GetTop5CpuProcessList get cpu percent successfully(PID:{})", pid);
      log.debug("GetTop5CpuProcessList send cpuProcess to channel successfully(PID:{}).", pid);
      continue;
    }
    const std::string why = after.processes.contains(pid)
                                ? fmt::format("process {} was replaced by a new process with the same pid", pid)
                                : fmt::format("process {} has ended", pid);
    log.error("GetTop5CpuProcessList get cpu percent failed(PID:{}) and error is: {}. Maybe the process has died in "
              "most cases.",
              pid, why);
  }
  return measured;
}

model::ChProcessList ProcessInventory::TakeTop(const model::CPUProcessList& sorted,
                                               const platform::ProcessTable& after) {
  model::ChProcessList top;
  for (const auto& p : sorted) {
    if (top.size() == kTop) break;
    // A process that has exited since the pass is skipped, and so is a new one under its pid.
    auto start = processes_.StartTimeMs(p.Pid);
    if (!start || *start != after.processes.at(p.Pid).start_time_ms) continue;
    top.push_back(model::ProcessInfo{.Pid = p.Pid,
                                     .Pname = processes_.Name(p.Pid).value_or(""),
                                     .Status = true,
                                     .Cmdline = model::LimitCmdline(processes_.CommandLine(p.Pid).value_or("")),
                                     .CreateTime = *start});
  }
  return top;
}

void ProcessInventory::StartProcessInfoCollectTask(std::stop_token stop,
                                                   runtime::Channel<model::ChProcessList>& chProcessInfo) {
  runtime::Ticker ticker(clock_, timings_.top_cpu_period);
  while (ticker.Wait(stop)) {
    core::logs::Vyn().info("GetTop5CpuProcessList starts");
    auto list = GetTop5CpuProcessList(stop);
    if (stop.stop_requested()) break;
    chProcessInfo.Send(std::move(list), stop);
  }
}

std::function<void(std::stop_token, runtime::Channel<model::ChProcessList>&)> NewProcessInfoCollectTask(
    platform::Processes& processes, runtime::Clock& clock, runtime::Threads& threads,
    const runtime::VynTimings& timings) {
  auto inventory = std::make_shared<ProcessInventory>(processes, clock, threads, timings);
  return [inventory](std::stop_token stop, runtime::Channel<model::ChProcessList>& chProcessInfo) {
    inventory->StartProcessInfoCollectTask(stop, chProcessInfo);
  };
}

}  // namespace agent::vyn::service
