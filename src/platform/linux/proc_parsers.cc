#include "platform/linux/proc_parsers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>

namespace agent::platform::linux {
namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

template <typename T>
std::optional<T> Number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Octal escapes (\040 for a space, \011, \012, \134) that the kernel writes into mount paths.
std::string DecodeMountPath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      auto digits = text.substr(i + 1, 3);
      bool octal = digits.size() == 3;
      for (char c : digits) octal = octal && c >= '0' && c <= '7';
      if (octal) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

Result<CpuTimes> ParseStatCpu(std::string_view proc_stat, long ticks_per_second) {
  if (ticks_per_second <= 0) return std::unexpected(DataError("invalid clock tick rate"));
  for (auto line : Lines(proc_stat)) {
    auto fields = Fields(line);
    if (fields.empty() || fields[0] != "cpu") continue;
    if (fields.size() < 5) return std::unexpected(DataError("/proc/stat: short cpu line"));
    double values[10] = {};
    for (std::size_t i = 1; i < fields.size() && i <= 10; ++i) {
      auto n = Number<std::uint64_t>(fields[i]);
      if (!n) return std::unexpected(DataError("/proc/stat: bad cpu field '" + std::string(fields[i]) + "'"));
      values[i - 1] = static_cast<double>(*n) / static_cast<double>(ticks_per_second);
    }
    return CpuTimes{values[0], values[1], values[2], values[3], values[4],
                    values[5], values[6], values[7], values[8], values[9]};
  }
  return std::unexpected(DataError("/proc/stat: no cpu line"));
}

Result<int> ParseStatCpuCount(std::string_view proc_stat) {
  int count = 0;
  for (auto line : Lines(proc_stat)) {
    auto fields = Fields(line);
    if (fields.empty() || fields[0].size() <= 3 || !StartsWith(fields[0], "cpu")) continue;
    if (Number<unsigned>(fields[0].substr(3))) ++count;
  }
  if (count == 0) return std::unexpected(DataError("/proc/stat: no cpuN lines"));
  return count;
}

namespace {

// The number of the first "key value" line of /proc/stat.
template <typename T>
Result<T> StatLineNumber(std::string_view proc_stat, std::string_view key) {
  for (auto line : Lines(proc_stat)) {
    auto fields = Fields(line);
    if (fields.size() == 2 && fields[0] == key) {
      if (auto n = Number<T>(fields[1])) return *n;
      break;
    }
  }
  return std::unexpected(DataError("/proc/stat: no " + std::string(key) + " line"));
}

}  // namespace

Result<std::int64_t> ParseStatBootTime(std::string_view proc_stat) {
  return StatLineNumber<std::int64_t>(proc_stat, "btime");
}

Result<std::uint64_t> ParseStatForks(std::string_view proc_stat) {
  return StatLineNumber<std::uint64_t>(proc_stat, "processes");
}

Result<std::uint64_t> ParseLoadavgTasks(std::string_view loadavg) {
  const auto fields = Fields(loadavg);
  if (fields.size() >= 4) {
    const auto slash = fields[3].find('/');
    if (slash != std::string_view::npos) {
      if (auto n = Number<std::uint64_t>(fields[3].substr(slash + 1))) return *n;
    }
  }
  return std::unexpected(DataError("/proc/loadavg: no task count"));
}

Result<MemoryStats> ParseMeminfo(std::string_view meminfo) {
  std::map<std::string_view, std::uint64_t> kb;
  for (auto line : Lines(meminfo)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto fields = Fields(line.substr(colon + 1));
    if (fields.empty()) continue;
    if (auto n = Number<std::uint64_t>(fields[0])) kb[line.substr(0, colon)] = *n;
  }
  auto total = kb.find("MemTotal");
  if (total == kb.end() || total->second == 0) return std::unexpected(DataError("/proc/meminfo: no MemTotal"));
  std::uint64_t available_kb;
  if (auto it = kb.find("MemAvailable"); it != kb.end()) {
    available_kb = it->second;
  } else {
    available_kb = kb["MemFree"] + kb["Buffers"] + kb["Cached"];
  }
  MemoryStats stats;
  stats.total = total->second * 1024;
  stats.available = std::min(available_kb * 1024, stats.total);
  stats.used = stats.total - stats.available;
  stats.used_percent = 100.0 * static_cast<double>(stats.used) / static_cast<double>(stats.total);
  return stats;
}

Result<InterfaceCounters> ParseNetDev(std::string_view net_dev) {
  InterfaceCounters interfaces;
  for (auto line : Lines(net_dev)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    auto names = Fields(line.substr(0, colon));
    if (names.size() != 1) return std::unexpected(DataError("/proc/net/dev: bad interface name"));
    auto fields = Fields(line.substr(colon + 1));
    if (fields.size() < 16) return std::unexpected(DataError("/proc/net/dev: short line"));
    std::uint64_t v[16];
    for (int i = 0; i < 16; ++i) {
      auto n = Number<std::uint64_t>(fields[i]);
      if (!n) return std::unexpected(DataError("/proc/net/dev: bad field '" + std::string(fields[i]) + "'"));
      v[i] = *n;
    }
    interfaces[std::string(names[0])] = NetCounters{.bytes_sent = v[8],
                                                    .bytes_recv = v[0],
                                                    .packets_sent = v[9],
                                                    .packets_recv = v[1],
                                                    .errin = v[2],
                                                    .errout = v[10],
                                                    .dropin = v[3],
                                                    .dropout = v[11]};
  }
  if (interfaces.empty()) return std::unexpected(DataError("/proc/net/dev: no interfaces"));
  return interfaces;
}

Result<std::chrono::nanoseconds> ParseUptime(std::string_view uptime) {
  auto fields = Fields(uptime.substr(0, uptime.find('\n')));
  if (fields.empty()) return std::unexpected(DataError("/proc/uptime: empty"));
  auto text = fields[0];
  auto dot = text.find('.');
  auto whole = Number<std::int64_t>(text.substr(0, dot));
  if (!whole || *whole < 0) return std::unexpected(DataError("/proc/uptime: bad value"));
  std::int64_t nanos = 0;
  if (dot != std::string_view::npos) {
    auto fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.size() > 9 || !Number<std::int64_t>(fraction)) {
      return std::unexpected(DataError("/proc/uptime: bad value"));
    }
    nanos = *Number<std::int64_t>(fraction);
    for (auto i = fraction.size(); i < 9; ++i) nanos *= 10;
  }
  return std::chrono::seconds(*whole) + std::chrono::nanoseconds(nanos);
}

Result<PidStat> ParsePidStat(std::string_view stat) {
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::unexpected(DataError("stat: no process name"));
  }
  PidStat out;
  auto head = Fields(stat.substr(0, open));
  auto pid = head.size() == 1 ? Number<Pid>(head[0]) : std::nullopt;
  if (!pid) return std::unexpected(DataError("stat: bad pid"));
  out.pid = *pid;
  out.comm = std::string(stat.substr(open + 1, close - open - 1));
  // After the name: field 3 (state) is rest[0], so field N is rest[N - 3].
  auto tail = stat.substr(close + 1);
  auto rest = Fields(tail.substr(0, tail.find('\n')));
  if (rest.size() < 22) return std::unexpected(DataError("stat: short line"));
  out.state = rest[0].empty() ? '?' : rest[0][0];
  auto parent = Number<Pid>(rest[1]);
  auto utime = Number<std::uint64_t>(rest[11]);
  auto stime = Number<std::uint64_t>(rest[12]);
  auto start = Number<std::uint64_t>(rest[19]);
  auto rss = Number<std::int64_t>(rest[21]);
  if (!parent || !utime || !stime || !start || !rss) return std::unexpected(DataError("stat: bad field"));
  out.parent = *parent;
  out.utime_ticks = *utime;
  out.stime_ticks = *stime;
  out.start_ticks = *start;
  out.rss_pages = *rss;
  constexpr std::uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD in field 9, the flags
  out.kernel_thread = (Number<std::uint64_t>(rest[6]).value_or(0) & kKernelThreadFlag) != 0;
  return out;
}

std::vector<std::string> ParseCmdline(std::string_view raw) {
  std::vector<std::string> args;
  while (!raw.empty()) {
    auto end = raw.find('\0');
    args.emplace_back(raw.substr(0, end));
    if (end == std::string_view::npos) break;
    raw.remove_prefix(end + 1);
  }
  return args;
}

std::string JoinCmdline(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += args[i];
  }
  return out;
}

std::string ProcessName(std::string_view comm, const std::vector<std::string>& args) {
  constexpr std::size_t kCommLimit = 15;
  if (comm.size() < kCommLimit || args.empty()) return std::string(comm);
  // Programs that rewrite their arguments (setproctitle) may leave argv[0] with spaces.
  std::string_view program = args.front();
  program = program.substr(0, program.find(' '));
  auto base = std::filesystem::path(std::string(program)).filename().string();
  if (base.size() > comm.size() && StartsWith(base, comm)) return base;
  return std::string(comm);
}

std::vector<MountEntry> ParseMountinfo(std::string_view mountinfo) {
  std::vector<MountEntry> mounts;
  for (auto line : Lines(mountinfo)) {
    auto fields = Fields(line);
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 10 || dash + 2 >= fields.size()) continue;
    auto colon = fields[2].find(':');
    if (colon == std::string_view::npos) continue;
    auto major = Number<unsigned>(fields[2].substr(0, colon));
    auto minor = Number<unsigned>(fields[2].substr(colon + 1));
    if (!major || !minor) continue;
    mounts.push_back(MountEntry{DeviceId{*major, *minor}, DecodeMountPath(fields[3]),
                                DecodeMountPath(fields[4]), std::string(fields[dash + 1]),
                                DecodeMountPath(fields[dash + 2])});
  }
  return mounts;
}

std::set<std::string> ParseBlockFilesystems(std::string_view filesystems) {
  std::set<std::string> out;
  for (auto line : Lines(filesystems)) {
    auto fields = Fields(line);
    if (fields.size() == 1) out.emplace(fields[0]);
  }
  return out;
}

std::vector<Volume> SelectVolumes(const std::vector<MountEntry>& mounts,
                                  const std::set<std::string>& block_filesystems, const IsFileMount& is_file) {
  static const std::set<std::string> kNetworkFilesystems = {"nfs", "nfs4", "cifs", "smb3", "ceph", "glusterfs",
                                                            "fuse.glusterfs", "fuse.sshfs", "9p", "zfs"};
  // A later mount at the same path hides the earlier one; only the visible one is measured.
  std::map<std::string_view, std::size_t> visible;
  for (std::size_t i = 0; i < mounts.size(); ++i) visible[mounts[i].mount_point] = i;
  const auto holds_data = [&](std::size_t i) {
    const MountEntry& m = mounts[i];
    if (visible[m.mount_point] != i) return false;
    return m.mount_point == "/" || (block_filesystems.contains(m.fs_type) && m.fs_type != "squashfs") ||
           kNetworkFilesystems.contains(m.fs_type);
  };

  // The mount that stands for each device: the first that mounts the file system's root, else
  // the first directory. The file test is asked only where no root mount settles it.
  std::map<DeviceId, std::size_t> chosen;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    if (holds_data(i) && mounts[i].root == "/") chosen.try_emplace(mounts[i].id, i);
  }
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    if (!holds_data(i) || chosen.contains(mounts[i].id) || is_file(mounts[i])) continue;
    chosen.emplace(mounts[i].id, i);
  }

  std::vector<std::size_t> order;
  order.reserve(chosen.size());
  for (const auto& [id, i] : chosen) order.push_back(i);
  std::sort(order.begin(), order.end());
  std::vector<Volume> volumes;
  volumes.reserve(order.size());
  for (std::size_t i : order) {
    const MountEntry& m = mounts[i];
    volumes.push_back(Volume{m.source, m.mount_point, m.fs_type, m.id});
  }
  return volumes;
}

std::map<DeviceId, DiskIoCounters> ParseDiskstats(std::string_view diskstats) {
  constexpr std::uint64_t kSectorBytes = 512;
  std::map<DeviceId, DiskIoCounters> out;
  for (auto line : Lines(diskstats)) {
    auto fields = Fields(line);
    if (fields.size() < 14) continue;
    auto major = Number<unsigned>(fields[0]);
    auto minor = Number<unsigned>(fields[1]);
    std::uint64_t v[11];
    bool ok = major && minor;
    for (int i = 0; ok && i < 11; ++i) {
      auto n = Number<std::uint64_t>(fields[3 + i]);
      ok = n.has_value();
      if (ok) v[i] = *n;
    }
    if (!ok) continue;
    DiskIoCounters c;
    c.name = std::string(fields[2]);
    c.read_count = v[0];
    c.merged_read_count = v[1];
    c.read_bytes = v[2] * kSectorBytes;
    c.read_time_ms = v[3];
    c.write_count = v[4];
    c.merged_write_count = v[5];
    c.write_bytes = v[6] * kSectorBytes;
    c.write_time_ms = v[7];
    c.ios_in_progress = v[8];
    c.io_time_ms = v[9];
    c.weighted_io_ms = v[10];
    out[DeviceId{*major, *minor}] = std::move(c);
  }
  return out;
}

VolumeUsage UsageFromBlocks(std::uint64_t blocks, std::uint64_t free_blocks, std::uint64_t fragment_size) {
  VolumeUsage usage;
  usage.total = blocks * fragment_size;
  usage.free = std::min(free_blocks, blocks) * fragment_size;
  usage.used = usage.total - usage.free;
  usage.used_percent = usage.total == 0 ? 0 : 100.0 * static_cast<double>(usage.used) / static_cast<double>(usage.total);
  return usage;
}

}  // namespace agent::platform::linux
