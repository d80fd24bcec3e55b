#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/processes.h"
#include "platform/result.h"
#include "platform/system_stats.h"
#include "vyn/model/metric.h"

// Collectors of the metric schedule. Each is called by the schedule task alone, one call at a
// time, so the state a collector keeps between ticks needs no lock. A collector never changes a
// sample after returning it; a null result means nothing to report for that tick.
namespace agent::vyn::collectors {

class CollectorInterface {
 public:
  virtual ~CollectorInterface() = default;
  // `collect_time` is milliseconds since 1970-01-01 UTC; it becomes the sample's CollectTime.
  virtual model::InputMetricPtr Collect(std::int64_t collect_time) = 0;
};

// The arithmetic below is pure, apart from the readers, so fixture values drive its tests.

// Seconds of CPU time since boot, summed over all CPUs. `other` is carried but never read.
// CPUStates, NetStates, their members and getTotalCPUTime keep the names the design documents give them.
struct CPUStates {
  double user = 0;
  double guest = 0;
  double system = 0;
  double idle = 0;
  double other = 0;
  double totalCPUTime = 0;
};

// user + system + nice + iowait + irq + softirq + steal + idle (guest is already inside user).
double getTotalCPUTime(const platform::CpuTimes& times);
CPUStates CpuStatesFrom(const platform::CpuTimes& times);
// 100 minus the idle share of the CPU time between two states, never negative. Absent when no
// CPU time passed between them, where the share is undefined.
std::optional<double> CpuUsagePercent(const CPUStates& previous, const CPUStates& current);

// The value, or 0 when it is negative.
double GetNonNegative(double value);

// One reading of the interface counters, with the time it was taken.
struct NetStates {
  platform::InterfaceCounters interfaces;  // by interface name
  std::int64_t collectTime = 0;            // milliseconds, the collect time of the tick
  std::int64_t uptimeInSeconds = -1;       // whole seconds; -1 when the uptime could not be read
};

// What the interfaces carried between two readings, summed over the interfaces: each interface
// by its own difference. An interface present in only one of the readings adds nothing, and
// neither does one whose counters fell: they are 64 bits wide, so a fall is a reset, not a
// wrap, and the difference says nothing about the traffic of the interval. (A sum over all
// interfaces falls whenever one of them goes away; taken as a wrap it gave rates of Gbit/s.)
platform::NetCounters NetIncrease(const platform::InterfaceCounters& previous,
                                  const platform::InterfaceCounters& current);

// Members named after the metrics they feed (net_bitSent, net_bitRecv, net_packetSent,
// net_packetRecv), whose names the endpoint knows.
struct NetRates {
  double bitSent = 0;     // bit/s
  double bitRecv = 0;     // bit/s
  double packetSent = 0;  // Count/s
  double packetRecv = 0;  // Count/s
  std::int64_t interval_seconds = 0;
};

// Seconds between two readings: the uptime difference when both uptimes are known, else the
// collect-time difference in whole seconds, taken as 10 when that is not positive.
std::int64_t NetIntervalSeconds(const NetStates& previous, const NetStates& current);
// Rates of NetIncrease between two readings; absent when the interval is not positive (two
// readings within the same uptime second).
std::optional<NetRates> ComputeNetRates(const NetStates& previous, const NetStates& current);

// The system uptime in whole seconds, or -1 (logged) when it cannot be read.
std::int64_t GetUptimeInSeconds(platform::SystemStats& stats);

// One proc_specified_count metric per distinct text of `cmd_lines` (first-appearance order),
// prefixed with the text's hash and carrying the text as custom process name. A process counts
// for a text when its command line contains the text, byte for byte; a text listed twice counts
// twice; processes without a readable command line never count.
std::vector<model::Metric> CountSpecifiedProcesses(const std::vector<std::string>& cmd_lines,
                                                   const std::vector<platform::CommandLineEntry>& rows);

// cpu_usage (%) from the total CPU times; the first call only saves the state.
class CPUCollector final : public CollectorInterface {
 public:
  explicit CPUCollector(platform::SystemStats& stats) : stats_(stats) {}
  model::InputMetricPtr Collect(std::int64_t collect_time) override;

 private:
  platform::SystemStats& stats_;
  std::optional<CPUStates> LastStates_;
};

// mem_usedPercent (%).
class MemCollector final : public CollectorInterface {
 public:
  explicit MemCollector(platform::SystemStats& stats) : stats_(stats) {}
  model::InputMetricPtr Collect(std::int64_t collect_time) override;

 private:
  platform::SystemStats& stats_;
};

// A "load" sample with no metrics on every call.
class LoadCollector final : public CollectorInterface {
 public:
  model::InputMetricPtr Collect(std::int64_t collect_time) override;
};

// net_bitSent, net_bitRecv (bit/s), net_packetSent, net_packetRecv (Count/s) summed over every
// interface (see NetIncrease); the first call only saves the state.
class NetCollector final : public CollectorInterface {
 public:
  explicit NetCollector(platform::SystemStats& stats) : stats_(stats) {}
  model::InputMetricPtr Collect(std::int64_t collect_time) override;

 private:
  platform::SystemStats& stats_;
  std::optional<NetStates> LastStates_;
};

// Never reports.
class NetTCPCollector final : public CollectorInterface {
 public:
  model::InputMetricPtr Collect(std::int64_t collect_time) override;
};

// proc_total_count: the number of processes the system lists.
class ProcStatusCollector final : public CollectorInterface {
 public:
  explicit ProcStatusCollector(platform::Processes& processes) : processes_(processes) {}
  model::InputMetricPtr Collect(std::int64_t collect_time) override;

 private:
  platform::Processes& processes_;
};

// proc_cpu (percent of one CPU over `cpu_interval`, 200 for two busy CPUs) and proc_mem (%) of
// one process, prefixed with GenerateHashID(name, pid). Blocks for `cpu_interval`
// (VynTimings::process_cpu_interval).
class ProcessCollector final : public CollectorInterface {
 public:
  ProcessCollector(platform::Processes& processes, platform::Pid pid, platform::Duration cpu_interval)
      : processes_(processes), pid_(pid), cpu_interval_(cpu_interval) {}
  model::InputMetricPtr Collect(std::int64_t collect_time) override;
  // Gives up with a null result as soon as `stop` is requested during the CPU interval.
  model::InputMetricPtr Collect(std::int64_t collect_time, std::stop_token stop);

 private:
  platform::Processes& processes_;
  platform::Pid pid_;
  platform::Duration cpu_interval_;
};

// proc_specified_count per specified command-line text, from one pass over the command lines of
// all processes that must finish within `query_limit` (VynTimings::process_query_limit).
class SpeProcCountCollector final : public CollectorInterface {
 public:
  SpeProcCountCollector(platform::Processes& processes, std::vector<std::string> cmd_lines,
                        platform::Duration query_limit)
      : processes_(processes), CmdLines_(std::move(cmd_lines)), query_limit_(query_limit) {}
  model::InputMetricPtr Collect(std::int64_t collect_time) override;

 private:
  platform::Processes& processes_;
  std::vector<std::string> CmdLines_;
  platform::Duration query_limit_;
};

}  // namespace agent::vyn::collectors
