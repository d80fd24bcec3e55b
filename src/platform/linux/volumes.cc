#include "platform/linux/volumes.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/proc_parsers.h"

namespace agent::platform::linux {

MountVolumes::MountVolumes(runtime::Threads& threads, std::filesystem::path proc_root, Duration usage_limit)
    : threads_(threads), root_(std::move(proc_root)), usage_limit_(usage_limit) {}

MountVolumes::~MountVolumes() {
  if (mount_table_fd_ >= 0) ::close(mount_table_fd_);
}

namespace {

// A /proc table is generated afresh by each read from its start.
Result<std::string> ReadFromStart(int fd, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(ErrnoError("seek " + path, errno));
  return ReadToEnd(fd, path);
}

// Whether a mount point is a file. The type of a mounted root is known locally (nothing is
// asked of a network server), but the walk to it may cross a stalled network mount, so the
// test is bounded like a space query; an answer that does not come counts as a directory.
bool IsFileMountPoint(const std::string& mount_point, Duration limit, const std::shared_ptr<PendingQueries>& pending,
                      runtime::Threads& threads) {
  auto file = QueryWithDeadline(
      "statx " + mount_point, limit,
      [mount_point]() -> Result<bool> {
        struct statx st {};
        if (::statx(AT_FDCWD, mount_point.c_str(), AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW,
                    STATX_TYPE, &st) != 0) {
          return std::unexpected(ErrnoError("statx " + mount_point, errno));
        }
        return !S_ISDIR(st.stx_mode);
      },
      {.pending = pending, .key = "type " + mount_point, .start = GoOn(threads)});
  return file.value_or(false);
}

}  // namespace

Result<std::vector<Volume>> MountVolumes::Partitions() {
  const std::string path = (root_ / "self" / "mountinfo").string();
  std::lock_guard lock(mount_table_mutex_);
  // The kernel's mount table reports every mount and unmount to poll() on an open copy of it,
  // so the table is read and parsed again only after a change, not on every collection. Which
  // mounts are volumes depends on the file system types too, but a type a mount uses cannot
  // come or go without a mount or unmount. A plain file (a fixture) is read every time.
  if (mount_table_fd_ < 0 && !mount_table_plain_) {
    mount_table_fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct statfs fs {};
    if (mount_table_fd_ >= 0 && (::fstatfs(mount_table_fd_, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC)) {
      ::close(mount_table_fd_);
      mount_table_fd_ = -1;
      mount_table_plain_ = true;
    }
  }
  if (mount_table_fd_ >= 0 && volumes_) {
    pollfd changed{.fd = mount_table_fd_, .events = POLLPRI, .revents = 0};
    if (::poll(&changed, 1, 0) == 0) return *volumes_;
  }
  volumes_.reset();
  auto mountinfo = mount_table_fd_ >= 0 ? ReadFromStart(mount_table_fd_, path) : ReadFile(path);
  if (!mountinfo) return std::unexpected(mountinfo.error());
  auto filesystems = ReadFile(root_ / "filesystems");
  if (!filesystems) return std::unexpected(filesystems.error());
  auto volumes = SelectVolumes(ParseMountinfo(*mountinfo), ParseBlockFilesystems(*filesystems),
                               [&](const MountEntry& m) {
                                 return IsFileMountPoint(m.mount_point, usage_limit_, pending_, threads_);
                               });
  if (mount_table_fd_ >= 0) volumes_ = volumes;
  return volumes;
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
      {.pending = pending_, .key = "usage " + mount_point, .start = GoOn(threads_)});
}

Result<std::map<DeviceId, DiskIoCounters>> MountVolumes::IoCounters(Duration limit) {
  return QueryWithDeadline(
      "read diskstats", limit,
      [path = root_ / "diskstats"] { return Map(ReadFile(path), [](const std::string& text) { return ParseDiskstats(text); }); },
      {.pending = pending_, .key = "diskstats", .start = GoOn(threads_)});
}

}  // namespace agent::platform::linux

namespace agent::platform {

std::unique_ptr<Volumes> NewVolumes(runtime::Threads& threads) { return std::make_unique<linux::MountVolumes>(threads); }

}  // namespace agent::platform
