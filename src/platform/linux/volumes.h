#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/deadline.h"
#include "platform/linux/proc_readers.h"
#include "platform/result.h"
#include "platform/volumes.h"

namespace agent::platform::linux {

// Volumes from /proc/self/mountinfo, space from statvfs, counters from /proc/diskstats. The
// /proc root is a parameter so tests point it at fixture trees.
class MountVolumes final : public Volumes {
 public:
  // Queries that may block run as short tasks of `threads`, which must outlive this object.
  explicit MountVolumes(runtime::Threads& threads, std::filesystem::path proc_root = kProcRoot,
                        Duration usage_limit = std::chrono::seconds(3));
  ~MountVolumes() override;
  MountVolumes(const MountVolumes&) = delete;
  MountVolumes& operator=(const MountVolumes&) = delete;
  Result<std::vector<Volume>> Partitions() override;
  Result<VolumeUsage> Usage(const std::string& mount_point) override;
  Result<std::map<DeviceId, DiskIoCounters>> IoCounters(Duration limit) override;

 private:
  runtime::Threads& threads_;
  std::filesystem::path root_;
  Duration usage_limit_;
  // Queries that have not returned yet, by mount point (and one key for the counters): a
  // stalled query is not started again while it hangs.
  std::shared_ptr<PendingQueries> pending_ = std::make_shared<PendingQueries>();
  // The mount table kept open to be told of changes, and the volumes read from it last.
  std::mutex mount_table_mutex_;
  int mount_table_fd_ = -1;          // guarded by mount_table_mutex_, with the two below
  bool mount_table_plain_ = false;   // not the kernel's table: read on every call
  std::optional<std::vector<Volume>> volumes_;
};

}  // namespace agent::platform::linux
