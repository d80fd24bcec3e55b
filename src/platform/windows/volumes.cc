#include "platform/volumes.h"

#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <condition_variable>
#include <cwchar>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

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

class DriveVolumes final : public Volumes {
 public:
  explicit DriveVolumes(Duration usage_limit) : usage_limit_(usage_limit) {}

  // Removable, fixed, remote and CD-ROM drives. A removable or CD-ROM drive without a medium
  // is left out; a fixed or remote drive whose volume cannot be read fails the whole list.
  Result<std::vector<Volume>> Partitions() override {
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

  Result<VolumeUsage> Usage(const std::string& mount_point) override {
    // A stalled network drive must not hold the caller: the query runs aside and is given up
    // at the limit; one stalled query per drive at most.
    struct Shared {
      std::mutex mutex;
      std::condition_variable done_cv;
      std::optional<Result<VolumeUsage>> result;  // guarded by mutex
    };
    {
      std::lock_guard lock(pending_->first);
      if (!pending_->second.insert(mount_point).second) {
        return std::unexpected(Error{EBUSY, "GetDiskFreeSpaceEx " + mount_point + ": an earlier query has not returned"});
      }
    }
    auto shared = std::make_shared<Shared>();
    std::thread([shared, pending = pending_, mount_point] {
      Result<VolumeUsage> result = QueryUsage(mount_point);
      {
        std::lock_guard lock(pending->first);
        pending->second.erase(mount_point);
      }
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->done_cv.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    if (!shared->done_cv.wait_for(lock, usage_limit_, [&] { return shared->result.has_value(); })) {
      return std::unexpected(Error{ETIMEDOUT, "GetDiskFreeSpaceEx " + mount_point + ": no answer within " +
                                                  std::to_string(usage_limit_.count()) + " ms"});
    }
    return std::move(*shared->result);
  }

  // Cumulative counters of every listed drive from the disk performance query of its volume
  // (IOCTL_DISK_PERFORMANCE). Drives that do not answer it are left out; when none does, the
  // counters are not available.
  Result<std::map<DeviceId, DiskIoCounters>> IoCounters() override {
    auto volumes = Partitions();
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

 private:
  Duration usage_limit_;
  std::shared_ptr<std::pair<std::mutex, std::set<std::string>>> pending_ =
      std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
};

}  // namespace

std::unique_ptr<Volumes> NewVolumes() { return std::make_unique<DriveVolumes>(std::chrono::seconds(3)); }

}  // namespace agent::platform
