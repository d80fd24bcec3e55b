#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.h"
#include "platform/result.h"
#include "platform/system_stats.h"
#include "platform/volumes.h"

// Pure parsers of the /proc formats: text in, values out. The readers beside them only fetch
// the text, so each format is tested with fixture strings.
namespace agent::platform::linux {

// The aggregate "cpu" line of /proc/stat; clock ticks are turned into seconds.
Result<CpuTimes> ParseStatCpu(std::string_view proc_stat, long ticks_per_second);
// Number of "cpuN" lines of /proc/stat.
Result<int> ParseStatCpuCount(std::string_view proc_stat);
// "btime" of /proc/stat: the boot time in seconds since 1970-01-01 UTC.
Result<std::int64_t> ParseStatBootTime(std::string_view proc_stat);
// The "processes" line of /proc/stat: tasks (processes and threads) made since boot.
Result<std::uint64_t> ParseStatForks(std::string_view proc_stat);
// The tasks alive: the number after the slash in /proc/loadavg ("0.10 0.05 0.01 1/123 4567").
Result<std::uint64_t> ParseLoadavgTasks(std::string_view loadavg);

// MemTotal and MemAvailable of /proc/meminfo (kernels before 3.14 lack MemAvailable; then
// MemFree + Buffers + Cached stands in for it).
Result<MemoryStats> ParseMeminfo(std::string_view meminfo);

// /proc/net/dev: the counters of every interface, by name.
Result<InterfaceCounters> ParseNetDev(std::string_view net_dev);

// First field of /proc/uptime.
Result<std::chrono::nanoseconds> ParseUptime(std::string_view uptime);

// Fields of /proc/[pid]/stat. The name sits between the first "(" and the last ")", since it
// may itself hold spaces and parentheses.
struct PidStat {
  Pid pid = 0;
  std::string comm;
  char state = 0;
  Pid parent = 0;
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // since boot
  std::int64_t rss_pages = 0;
  // A kernel thread has no user memory, so its command line is always empty: nothing to read.
  bool kernel_thread = false;
};
Result<PidStat> ParsePidStat(std::string_view stat);

// /proc/[pid]/cmdline: arguments separated (and usually ended) by NUL bytes.
std::vector<std::string> ParseCmdline(std::string_view raw);
std::string JoinCmdline(const std::vector<std::string>& args);

// The kernel cuts a process name to 15 bytes; when it is that long and the program path's
// base name begins with it, the base name is the full name.
std::string ProcessName(std::string_view comm, const std::vector<std::string>& args);

struct MountEntry {
  DeviceId id;
  std::string root;         // path inside the file system that is mounted (bind mounts)
  std::string mount_point;  // octal escapes such as \040 decoded
  std::string fs_type;
  std::string source;
};
// /proc/self/mountinfo; malformed lines are skipped.
std::vector<MountEntry> ParseMountinfo(std::string_view mountinfo);

// File system types of /proc/filesystems that need a block device (lines without "nodev").
std::set<std::string> ParseBlockFilesystems(std::string_view filesystems);

// Whether the mount at a mount point is a single file (a file bind mount) rather than a
// directory. Asked only of mounts that do not mount their file system's root.
using IsFileMount = std::function<bool(const MountEntry&)>;

// The mounts that hold data: block-device file systems (read-only squashfs images left out,
// they are always full), network file systems, and always the root "/". Pseudo file systems
// (proc, sysfs, tmpfs, cgroup, devpts, overlay layers ...) are left out. A mount point is
// listed once, with the file system mounted last on it (the one its path shows). A device
// mounted more than once (bind mounts) is listed once, at the mount of its file system's root
// (mountinfo's root "/"), else at a directory bound from it, the first in the table among
// equals; a file is never a volume's mount point (container runtimes bind single files such as
// /etc/resolv.conf from the host's disk). Volumes come in the table order of their mounts.
std::vector<Volume> SelectVolumes(const std::vector<MountEntry>& mounts,
                                  const std::set<std::string>& block_filesystems,
                                  const IsFileMount& is_file = [](const MountEntry&) { return false; });

// /proc/diskstats keyed by device number; sectors are 512 bytes whatever the device.
std::map<DeviceId, DiskIoCounters> ParseDiskstats(std::string_view diskstats);

// Space figures from statvfs: free counts every free block, not only the caller's share.
VolumeUsage UsageFromBlocks(std::uint64_t blocks, std::uint64_t free_blocks, std::uint64_t fragment_size);

}  // namespace agent::platform::linux
