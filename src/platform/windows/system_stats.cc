#include "platform/system_stats.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "platform/windows/text.h"

namespace agent::platform {
namespace {

class WindowsSystemStats final : public SystemStats {
 public:
  Result<CpuTimes> TotalCpuTimes() override {
    FILETIME idle{}, kernel{}, user{};
    if (!::GetSystemTimes(&idle, &kernel, &user)) return std::unexpected(windows::LastError("GetSystemTimes"));
    // Kernel time includes the idle time.
    CpuTimes times;
    times.user = windows::FileTimeSeconds(user);
    times.idle = windows::FileTimeSeconds(idle);
    times.system = windows::FileTimeSeconds(kernel) - times.idle;
    return times;
  }

  Result<MemoryStats> Memory() override {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return std::unexpected(windows::LastError("GlobalMemoryStatusEx"));
    MemoryStats stats;
    stats.total = status.ullTotalPhys;
    stats.available = status.ullAvailPhys;
    stats.used = stats.total - stats.available;
    stats.used_percent = static_cast<double>(status.dwMemoryLoad);
    return stats;
  }

  // Every interface of the system's table by its alias ("Ethernet 2"); an alias that repeats
  // (the filter layers of one adapter) is told apart by its interface index.
  Result<InterfaceCounters> Network() override {
    MIB_IF_TABLE2* table = nullptr;
    if (const DWORD err = ::GetIfTable2(&table); err != NO_ERROR) {
      return std::unexpected(windows::LastError("GetIfTable2", err));
    }
    InterfaceCounters interfaces;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IF_ROW2& row = table->Table[i];
      NetCounters c;
      c.bytes_sent = row.OutOctets;
      c.bytes_recv = row.InOctets;
      c.packets_sent = row.OutUcastPkts + row.OutNUcastPkts;
      c.packets_recv = row.InUcastPkts + row.InNUcastPkts;
      c.errin = row.InErrors;
      c.errout = row.OutErrors;
      c.dropin = row.InDiscards;
      c.dropout = row.OutDiscards;
      std::string name = windows::Narrow(row.Alias);
      if (name.empty() || interfaces.contains(name)) name += "#" + std::to_string(row.InterfaceIndex);
      interfaces.emplace(std::move(name), c);
    }
    ::FreeMibTable(table);
    return interfaces;
  }

  Result<std::chrono::nanoseconds> Uptime() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(::GetTickCount64()));
  }

  Result<int> LogicalCpuCount() override {
    const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (n == 0) return std::unexpected(windows::LastError("GetActiveProcessorCount"));
    return static_cast<int>(n);
  }
};

}  // namespace

std::unique_ptr<SystemStats> NewSystemStats() { return std::make_unique<WindowsSystemStats>(); }

}  // namespace agent::platform
