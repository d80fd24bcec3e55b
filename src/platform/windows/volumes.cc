#include "platform/volumes.h"

#include <windows.h>
#include <winioctl.h>

#include <cwchar>
#include <iterator>
#include <optional>

#include "platform/deadline.h"
#include "platform/windows/text.h"

namespace agent::platform {
namespace {

using windows::Handle;

// Drives are keyed by their letter: C: is {'C', 0}.
DeviceId IdOf(const std::string& drive) { return DeviceId{static_cast<unsigned>(drive.empty() ? 0 : drive[0]), 0}; }

std::wstring RootOf(const std::string& drive) { return windows::Wide(drive) + L"\\"; }

// Space of a drive, from GetDiskFreeSpaceExW: free counts every free byte of the volume, not
// only the caller's quota.
Result<VolumeUsage> QueryUsage(const std::string& mount_point) {
  ULARGE_INTEGER available{}, total{}, total_free{};
  if (!::GetDiskFreeSpaceExW(RootOf(mount_point).c_str(), &available, &total, &total_free)) {
    return std::unexpected(windows::LastError("GetDiskFreeSpaceEx " + mount_point));
  }
  VolumeUsage usage;
  usage.total = total.QuadPart;
  usage.free = total_free.QuadPart;
  usage.used = usage.total > usage.free ? usage.total - usage.free : 0;
  usage.used_percent = usage.total == 0 ? 0 : 100.0 * static_cast<double>(usage.used) / static_cast<double>(usage.total);
  return usage;
}

// Removable, fixed, remote and CD-ROM drives. A removable or CD-ROM drive without a medium
// is left out; a fixed or remote drive whose volume cannot be read fails the whole list.
Result<std::vector<Volume>> ListDrives() {
  wchar_t buffer[512] = {};
  const DWORD n = ::GetLogicalDriveStringsW(static_cast<DWORD>(std::size(buffer)), buffer);
  if (n == 0 || n > std::size(buffer)) return std::unexpected(windows::LastError("GetLogicalDriveStrings"));
  std::vector<Volume> volumes;
  for (const wchar_t* root = buffer; *root != L'\0'; root += wcslen(root) + 1) {
    const UINT type = ::GetDriveTypeW(root);
    if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED && type != DRIVE_REMOTE && type != DRIVE_CDROM) continue;
    wchar_t fs_name[MAX_PATH + 1] = {};
    if (!::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fs_name, MAX_PATH + 1)) {
      if (type == DRIVE_REMOVABLE || type == DRIVE_CDROM) continue;
      return std::unexpected(windows::LastError("GetVolumeInformation " + windows::Narrow(root)));
    }
    std::string drive = windows::Narrow(root);
    if (!drive.empty() && drive.back() == '\\') drive.pop_back();
    volumes.push_back(Volume{drive, drive, windows::Narrow(fs_name), IdOf(drive)});
  }
  return volumes;
}

// Cumulative counters of every listed drive from the disk performance query of its volume
// (IOCTL_DISK_PERFORMANCE). Drives that do not answer it are left out; when none does, the
// counters are not available.
Result<std::map<DeviceId, DiskIoCounters>> QueryCounters() {
  auto volumes = ListDrives();
  if (!volumes) return std::unexpected(volumes.error());
  std::map<DeviceId, DiskIoCounters> counters;
  std::optional<Error> last_error;
  for (const Volume& v : *volumes) {
    const std::wstring device = L"\\\\.\\" + windows::Wide(v.device);
    Handle handle(::CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    DISK_PERFORMANCE perf{};
    DWORD got = 0;
    if (!handle || !::DeviceIoControl(handle.get(), IOCTL_DISK_PERFORMANCE, nullptr, 0, &perf, sizeof perf, &got, nullptr)) {
      last_error = windows::LastError("disk performance of " + v.device);
      continue;
    }
    DiskIoCounters c;
    c.name = v.device;
    c.read_count = perf.ReadCount;
    c.write_count = perf.WriteCount;
    c.read_bytes = static_cast<std::uint64_t>(perf.BytesRead.QuadPart);
    c.write_bytes = static_cast<std::uint64_t>(perf.BytesWritten.QuadPart);
    c.read_time_ms = static_cast<std::uint64_t>(perf.ReadTime.QuadPart / 10000);
    c.write_time_ms = static_cast<std::uint64_t>(perf.WriteTime.QuadPart / 10000);
    c.ios_in_progress = perf.QueueDepth;
    counters.emplace(v.id, c);
  }
  if (counters.empty() && last_error) {
    return std::unexpected(Error{last_error->code, "disk counters not available: " + last_error->message});
  }
  return counters;
}

class DriveVolumes final : public Volumes {
 public:
  // Queries that may block run as short tasks of `threads`, which must outlive this object.
  DriveVolumes(runtime::Threads& threads, Duration usage_limit) : threads_(threads), usage_limit_(usage_limit) {}

  Result<std::vector<Volume>> Partitions() override { return ListDrives(); }

  // A stalled network drive must not hold the caller: the query is given up at the limit, and
  // one stalled query per drive at most is left behind.
  Result<VolumeUsage> Usage(const std::string& mount_point) override {
    return QueryWithDeadline("GetDiskFreeSpaceEx " + mount_point, usage_limit_,
                             [mount_point] { return QueryUsage(mount_point); },
                             DeadlineOptions{
                                 .pending = pending_, .key = "usage " + mount_point, .start = GoOn(threads_)});
  }

  Result<std::map<DeviceId, DiskIoCounters>> IoCounters(Duration limit) override {
    return QueryWithDeadline("disk performance counters", limit, [] { return QueryCounters(); },
                             DeadlineOptions{.pending = pending_, .key = "counters", .start = GoOn(threads_)});
  }

 private:
  runtime::Threads& threads_;
  Duration usage_limit_;
  // Queries that have not returned yet, by drive (and one key for the counters).
  std::shared_ptr<PendingQueries> pending_ = std::make_shared<PendingQueries>();
};

}  // namespace

std::unique_ptr<Volumes> NewVolumes(runtime::Threads& threads) {
  return std::make_unique<DriveVolumes>(threads, std::chrono::seconds(3));
}

}  // namespace agent::platform
