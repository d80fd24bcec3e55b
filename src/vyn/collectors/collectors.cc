#include "vyn/collectors/collectors.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/logs/loggers.h"
#include "vyn/model/naming.h"

namespace agent::vyn::collectors {
namespace {

constexpr std::int64_t kFallbackNetInterval = 10;

model::InputMetricPtr Sample(std::int64_t collect_time, std::string type, std::vector<model::Metric> data) {
  return std::make_shared<const model::InputMetric>(
      model::InputMetric{.CollectTime = collect_time, .Type = std::move(type), .Data = std::move(data)});
}

model::Metric Plain(std::string name, double value) {
  return model::Metric{.MetricName = std::move(name), .MetricValue = value};
}

}  // namespace

double getTotalCPUTime(const platform::CpuTimes& t) {
  return t.user + t.system + t.nice + t.iowait + t.irq + t.softirq + t.steal + t.idle;
}

CPUStates CpuStatesFrom(const platform::CpuTimes& times) {
  return CPUStates{.user = times.user,
                   .guest = times.guest,
                   .system = times.system,
                   .idle = times.idle,
                   .other = 0,
                   .totalCPUTime = getTotalCPUTime(times)};
}

std::optional<double> CpuUsagePercent(const CPUStates& previous, const CPUStates& current) {
  double total = current.totalCPUTime - previous.totalCPUTime;
  if (!(total > 0)) return std::nullopt;
  double idle_percent = (current.idle - previous.idle) * 100 / total;
  return GetNonNegative(100 - idle_percent);
}

double GetNonNegative(double value) { return value < 0 ? 0 : value; }

platform::NetCounters NetIncrease(const platform::InterfaceCounters& previous,
                                  const platform::InterfaceCounters& current) {
  platform::NetCounters sum;
  for (const auto& [name, now] : current) {
    auto it = previous.find(name);
    if (it == previous.end()) continue;
    const platform::NetCounters& before = it->second;
    const bool reset = now.bytes_sent < before.bytes_sent || now.bytes_recv < before.bytes_recv ||
                       now.packets_sent < before.packets_sent || now.packets_recv < before.packets_recv ||
                       now.errin < before.errin || now.errout < before.errout || now.dropin < before.dropin ||
                       now.dropout < before.dropout;
    if (reset) continue;
    sum.bytes_sent += now.bytes_sent - before.bytes_sent;
    sum.bytes_recv += now.bytes_recv - before.bytes_recv;
    sum.packets_sent += now.packets_sent - before.packets_sent;
    sum.packets_recv += now.packets_recv - before.packets_recv;
    sum.errin += now.errin - before.errin;
    sum.errout += now.errout - before.errout;
    sum.dropin += now.dropin - before.dropin;
    sum.dropout += now.dropout - before.dropout;
  }
  return sum;
}

std::int64_t NetIntervalSeconds(const NetStates& previous, const NetStates& current) {
  if (previous.uptimeInSeconds != -1 && current.uptimeInSeconds != -1) {
    return current.uptimeInSeconds - previous.uptimeInSeconds;
  }
  std::int64_t interval = (current.collectTime - previous.collectTime) / 1000;
  return interval > 0 ? interval : kFallbackNetInterval;
}

std::optional<NetRates> ComputeNetRates(const NetStates& previous, const NetStates& current) {
  std::int64_t interval = NetIntervalSeconds(previous, current);
  if (interval <= 0) return std::nullopt;
  const auto i = static_cast<double>(interval);
  const platform::NetCounters d = NetIncrease(previous.interfaces, current.interfaces);
  return NetRates{.bitSent = static_cast<double>(d.bytes_sent) / i * 8,
                  .bitRecv = static_cast<double>(d.bytes_recv) / i * 8,
                  .packetSent = static_cast<double>(d.packets_sent) / i,
                  .packetRecv = static_cast<double>(d.packets_recv) / i,
                  .interval_seconds = interval};
}

std::int64_t GetUptimeInSeconds(platform::SystemStats& stats) {
  auto uptime = stats.Uptime();
  if (!uptime) {
    core::logs::Vyn().error("Get uptime failed and error is: {}", uptime.error().message);
    return -1;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(*uptime).count();
}

std::vector<model::Metric> CountSpecifiedProcesses(const std::vector<std::string>& cmd_lines,
                                                   const std::vector<platform::CommandLineEntry>& rows) {
  std::unordered_map<std::string_view, double> count;
  std::vector<std::string_view> distinct;
  for (const auto& c : cmd_lines) {
    if (count.emplace(c, 0).second) distinct.push_back(c);
  }
  for (const auto& row : rows) {
    if (!row.command_line) continue;
    for (const auto& c : cmd_lines) {
      if (row.command_line->find(c) != std::string::npos) count[c] += 1;
    }
  }
  std::vector<model::Metric> metrics;
  metrics.reserve(distinct.size());
  for (std::string_view c : distinct) {
    metrics.push_back(model::Metric{.MetricName = "proc_specified_count",
                                    .MetricValue = count[c],
                                    .MetricPrefix = model::GenerateHashIDByPname(c),
                                    .CustomProcName = std::string(c)});
  }
  return metrics;
}

model::InputMetricPtr CPUCollector::Collect(std::int64_t collect_time) {
  auto times = stats_.TotalCpuTimes();
  if (!times) {
    core::logs::Vyn().error("Get cpu stat error: {}", times.error().message);
    return nullptr;
  }
  CPUStates current = CpuStatesFrom(*times);
  auto previous = std::exchange(LastStates_, current);
  if (!previous) return nullptr;
  auto usage = CpuUsagePercent(*previous, current);
  if (!usage) return nullptr;
  return Sample(collect_time, "cpu", {Plain("cpu_usage", *usage)});
}

model::InputMetricPtr MemCollector::Collect(std::int64_t collect_time) {
  auto memory = stats_.Memory();
  if (!memory) {
    core::logs::Vyn().info("get memory status error {}", memory.error().message);
    return nullptr;
  }
  return Sample(collect_time, "mem", {Plain("mem_usedPercent", memory->used_percent)});
}

model::InputMetricPtr LoadCollector::Collect(std::int64_t collect_time) { return Sample(collect_time, "load", {}); }

model::InputMetricPtr NetCollector::Collect(std::int64_t collect_time) {
  auto counters = stats_.Network();
  if (!counters) {
    core::logs::Vyn().error("get net io count error {}", counters.error().message);
    return nullptr;
  }
  if (counters->empty()) return nullptr;  // nothing to measure; not an error of the facility
  NetStates current{.interfaces = std::move(*counters),
                    .collectTime = collect_time,
                    .uptimeInSeconds = GetUptimeInSeconds(stats_)};
  if (!LastStates_) {
    LastStates_ = std::move(current);
    return nullptr;
  }
  auto rates = ComputeNetRates(*LastStates_, current);
  // Two readings within one uptime second: keep the older state so the next tick measures
  // across this one and no traffic goes uncounted.
  if (!rates) return nullptr;
  core::logs::Vyn().debug(
      "bitRecvRate: {} bits/s, bitSentRate: {} bits/s, packetSentRate: {} Counts/s, packetRecvRate: {} Counts/s, "
      "collectime: {}",
      rates->bitRecv, rates->bitSent, rates->packetSent, rates->packetRecv, collect_time);
  LastStates_ = std::move(current);
  return Sample(collect_time, "net",
                {Plain("net_bitSent", rates->bitSent), Plain("net_bitRecv", rates->bitRecv),
                 Plain("net_packetSent", rates->packetSent), Plain("net_packetRecv", rates->packetRecv)});
}

model::InputMetricPtr NetTCPCollector::Collect(std::int64_t) { return nullptr; }

model::InputMetricPtr ProcStatusCollector::Collect(std::int64_t collect_time) {
  auto count = processes_.Count();
  if (!count) {
    core::logs::Vyn().info("get process status error {}", count.error().message);
    return nullptr;
  }
  return Sample(collect_time, "process_total", {Plain("proc_total_count", static_cast<double>(*count))});
}

model::InputMetricPtr ProcessCollector::Collect(std::int64_t collect_time) { return Collect(collect_time, {}); }

model::InputMetricPtr ProcessCollector::Collect(std::int64_t collect_time, std::stop_token stop) {
  auto name = processes_.Name(pid_);
  if (!name) {
    core::logs::Vyn().error("get process name error {}", name.error().message);
    return nullptr;
  }
  std::string hash = model::GenerateHashID(*name, pid_);
  auto cpu = platform::MeasureCpuPercent(processes_, pid_, cpu_interval_, stop);
  if (!cpu) {
    core::logs::Vyn().error("get process cpu percent error {}", cpu.error().message);
    return nullptr;
  }
  auto mem = processes_.MemoryPercent(pid_);
  if (!mem) {
    core::logs::Vyn().error("get process memory percent error {}", mem.error().message);
    return nullptr;
  }
  return Sample(collect_time, "process",
                {model::Metric{.MetricName = "proc_cpu", .MetricValue = *cpu, .MetricPrefix = hash},
                 model::Metric{.MetricName = "proc_mem", .MetricValue = *mem, .MetricPrefix = hash}});
}

model::InputMetricPtr SpeProcCountCollector::Collect(std::int64_t collect_time) {
  if (CmdLines_.empty()) {
    core::logs::Vyn().error("input process command line is empty");
    return nullptr;
  }
  auto rows = processes_.CommandLines(query_limit_);
  if (!rows) {
    core::logs::Vyn().error("Get all processes error could not get win32Proc: {}", rows.error().message);
    return nullptr;
  }
  if (rows->empty()) {
    core::logs::Vyn().error("Get all processes error could not get win32Proc: empty");
    return nullptr;
  }
  core::logs::Vyn().error("allProcesses len is {}", rows->size());
  return Sample(collect_time, "cmdline", CountSpecifiedProcesses(CmdLines_, *rows));
}

}  // namespace agent::vyn::collectors
