#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent::vyn::model {

// One measured process of the top-CPU inventory, before it becomes a ProcessInfo.
struct CPUProcess {
  int32_t Pid = 0;
  std::string Pname{};
  double CPU = 0;  // percent of one CPU over the measuring interval
  std::string Cmdline{};
  int64_t CreateTime = 0;  // milliseconds since 1970-01-01 UTC
};

using CPUProcessList = std::vector<CPUProcess>;

// Busiest first. Not stable: processes with equal CPU come in any order.
void SortByCpu(CPUProcessList& list);

// Debug text: " {PID is 1, Pname is a, CPU percent is 2.500000, Cmdline is b, CreateTime is 3}"
// per entry.
std::string CPUProcessListText(const CPUProcessList& list);

inline constexpr std::size_t kCmdlineLimit = 4096;  // bytes posted at most
inline constexpr std::size_t kCmdlineCut = 4093;    // bytes kept of a longer one, before "..."

// The command line as posted: unchanged up to kCmdlineLimit bytes, otherwise its longest
// prefix of whole UTF-8 characters within kCmdlineCut bytes followed by "...".
std::string LimitCmdline(std::string_view cmdline);

}  // namespace agent::vyn::model
