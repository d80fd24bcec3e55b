#include "platform/linux/volumes.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/linux/proc_parsers.h"

namespace agent::platform::linux {

MountVolumes::MountVolumes(std::filesystem::path proc_root, Duration usage_limit)
    : root_(std::move(proc_root)), usage_limit_(usage_limit) {}

Result<std::vector<Volume>> MountVolumes::Partitions() {
  auto mountinfo = ReadFile(root_ / "self" / "mountinfo");
  if (!mountinfo) return std::unexpected(mountinfo.error());
  auto filesystems = ReadFile(root_ / "filesystems");
  if (!filesystems) return std::unexpected(filesystems.error());
  return SelectVolumes(ParseMountinfo(*mountinfo), ParseBlockFilesystems(*filesystems));
}

Result<VolumeUsage> MountVolumes::Usage(const std::string& mount_point) {
  // statvfs on a network file system whose server is gone can block for minutes.
  return QueryWithDeadline(
      "statvfs " + mount_point, usage_limit_,
      [mount_point]() -> Result<VolumeUsage> {
        struct statvfs st {};
        if (::statvfs(mount_point.c_str(), &st) != 0) return std::unexpected(ErrnoError("statvfs " + mount_point, errno));
        return UsageFromBlocks(st.f_blocks, st.f_bfree, st.f_frsize);
      },
      {.pending = pending_, .key = "usage " + mount_point, .start = {}});
}

Result<std::map<DeviceId, DiskIoCounters>> MountVolumes::IoCounters(Duration limit) {
  return QueryWithDeadline(
      "read diskstats", limit,
      [path = root_ / "diskstats"] { return Map(ReadFile(path), [](const std::string& text) { return ParseDiskstats(text); }); },
      {.pending = pending_, .key = "diskstats", .start = {}});
}

}  // namespace agent::platform::linux

namespace agent::platform {

std::unique_ptr<Volumes> NewVolumes() { return std::make_unique<linux::MountVolumes>(); }

}  // namespace agent::platform
