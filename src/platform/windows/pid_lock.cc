#include "platform/pid_lock.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/windows/text.h"

namespace agent::platform {
namespace {

using windows::Handle;

// Serialises takeovers of one lock file between processes, so that two agents replacing a
// stale file cannot both remove and recreate it. Best effort: without it the move below still
// decides between simultaneous creators.
class TakeoverGuard {
 public:
  explicit TakeoverGuard(const std::string& path) {
    std::wstring name = L"Local\\agent-pid-lock-" + windows::Wide(path);
    std::replace(name.begin() + 6, name.end(), L'\\', L'/');
    if (name.size() >= MAX_PATH) name.resize(MAX_PATH - 1);
    mutex_.Reset(::CreateMutexW(nullptr, FALSE, name.c_str()));
    if (mutex_) {
      const DWORD waited = ::WaitForSingleObject(mutex_.get(), INFINITE);
      owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
  }
  ~TakeoverGuard() {
    if (owned_) ::ReleaseMutex(mutex_.get());
  }
  TakeoverGuard(const TakeoverGuard&) = delete;
  TakeoverGuard& operator=(const TakeoverGuard&) = delete;

 private:
  Handle mutex_;
  bool owned_ = false;
};

// The caller's pid line, written aside in the same folder so it can be moved into place whole.
Result<std::string> WriteTemporary(const std::string& path, Pid self) {
  const std::string name = path + "." + std::to_string(self) + ".tmp";
  auto written = WriteWholeFile(name, std::to_string(self) + "\n", 0644);
  if (!written) return std::unexpected(written.error());
  return name;
}

// Removes a stale lock file. Anyone reading the file at that moment (an operator's `type`, a
// monitoring script) holds it without sharing its deletion, for a moment: the removal is tried
// again for a while before it fails.
bool RemoveStale(const std::wstring& path) {
  for (int attempt = 0;; ++attempt) {
    if (::DeleteFileW(path.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND) return true;
    const DWORD err = ::GetLastError();
    if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) || attempt == 200) return false;
    ::Sleep(10);
  }
}

}  // namespace

Result<void> PidLockFile::TryLock() const {
  const Pid self = OwnPid();
  TakeoverGuard guard(path_);
  auto temporary = WriteTemporary(path_, self);
  if (!temporary) return std::unexpected(temporary.error());
  const std::wstring from = windows::Wide(*temporary);
  const std::wstring to = windows::Wide(path_);

  auto attempt = [&]() -> Result<void> {
    // Two rounds: the second follows the removal of a stale file.
    for (int round = 0; round < 2; ++round) {
      // Without MOVEFILE_REPLACE_EXISTING the move fails when the file exists: an atomic
      // "create with this content unless present".
      if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        auto owner = GetOwner();
        if (!owner && owner.error().code == ENOENT) return std::unexpected(LockError(kLockVanished, ENOENT));
        if (!owner) return std::unexpected(owner.error());
        if (*owner != self) return std::unexpected(LockError(kLockedByOther));
        return {};
      }
      const DWORD err = ::GetLastError();
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) {
        return std::unexpected(windows::LastError("move into place " + path_, err));
      }
      auto owner = GetOwner();
      if (owner) {
        if (*owner == self) return {};
        return std::unexpected(LockError(kLockedByOther));
      }
      const bool stale = owner.error().message == kLockInvalidPid || owner.error().message == kLockDeadOwner;
      if (!stale && owner.error().code != ENOENT) return std::unexpected(owner.error());
      if (stale && !RemoveStale(to)) return std::unexpected(windows::LastError("remove stale " + path_));
    }
    return std::unexpected(LockError(kLockedByOther));
  };
  auto result = attempt();
  ::DeleteFileW(from.c_str());
  return result;
}

}  // namespace agent::platform
