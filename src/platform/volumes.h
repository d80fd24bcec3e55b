#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "runtime/threads.h"

namespace agent::platform {

struct DeviceId {
  unsigned major = 0;
  unsigned minor = 0;
  auto operator<=>(const DeviceId&) const = default;
};

struct Volume {
  std::string device;       // what is mounted, e.g. /dev/vda1
  std::string mount_point;  // e.g. /
  std::string fs_type;      // e.g. ext4
  DeviceId id;              // key into the I/O counters
};

struct VolumeUsage {
  std::uint64_t total = 0;  // bytes
  std::uint64_t free = 0;   // all free bytes, including those reserved for the super-user
  std::uint64_t used = 0;   // total - free
  double used_percent = 0;  // 100 * used / total; 0 for an empty volume
};

// Cumulative I/O counters of one block device since boot.
struct DiskIoCounters {
  std::string name;  // kernel name, e.g. vda1
  std::uint64_t read_count = 0;
  std::uint64_t merged_read_count = 0;
  std::uint64_t write_count = 0;
  std::uint64_t merged_write_count = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
  std::uint64_t read_time_ms = 0;
  std::uint64_t write_time_ms = 0;
  std::uint64_t ios_in_progress = 0;
  std::uint64_t io_time_ms = 0;
  std::uint64_t weighted_io_ms = 0;
};

class Volumes {
 public:
  virtual ~Volumes() = default;
  // Mounted file systems that hold data, in mount order, each device and each mount point once.
  virtual Result<std::vector<Volume>> Partitions() = 0;
  // Space of the file system mounted at `mount_point`. Bounded in time: a stalled network
  // file system gives ETIMEDOUT instead of blocking the caller.
  virtual Result<VolumeUsage> Usage(const std::string& mount_point) = 0;
  // Cumulative I/O counters of every block device. Bounded in time like Usage: fails with
  // ETIMEDOUT after `limit`.
  virtual Result<std::map<DeviceId, DiskIoCounters>> IoCounters(Duration limit) = 0;
};

// The running system's volumes. Queries that may block run as short tasks of `threads`, which
// must outlive the result.
std::unique_ptr<Volumes> NewVolumes(runtime::Threads& threads);

}  // namespace agent::platform
