#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/result.h"

namespace agent::platform {

// Cumulative CPU time since boot, summed over all CPUs, in seconds. Fields the platform does
// not have stay 0.
struct CpuTimes {
  double user = 0;
  double nice = 0;
  double system = 0;
  double idle = 0;
  double iowait = 0;
  double irq = 0;
  double softirq = 0;
  double steal = 0;
  double guest = 0;
  double guest_nice = 0;
};

struct MemoryStats {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes that can be given to programs without swapping
  std::uint64_t used = 0;       // total - available
  double used_percent = 0;      // 100 * used / total
};

// Counters of one network interface since it came up. They are 64 bits wide, so one that
// falls was reset (or its interface was removed and made again), never wrapped.
struct NetCounters {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_recv = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_recv = 0;
  std::uint64_t errin = 0;
  std::uint64_t errout = 0;
  std::uint64_t dropin = 0;
  std::uint64_t dropout = 0;
};

// The counters of every network interface, by interface name.
using InterfaceCounters = std::map<std::string, NetCounters>;

// Host-wide counters. Every call reads the system anew; implementations are safe to call from
// several threads.
class SystemStats {
 public:
  virtual ~SystemStats() = default;
  virtual Result<CpuTimes> TotalCpuTimes() = 0;
  virtual Result<MemoryStats> Memory() = 0;
  virtual Result<InterfaceCounters> Network() = 0;
  virtual Result<std::chrono::nanoseconds> Uptime() = 0;
  virtual Result<int> LogicalCpuCount() = 0;
};

// The running system's statistics.
std::unique_ptr<SystemStats> NewSystemStats();

}  // namespace agent::platform
