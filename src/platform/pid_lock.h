#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/processes.h"
#include "platform/result.h"

namespace agent::platform {

inline constexpr std::string_view kLockNotAbsolute = "Lockfiles must be given as absolute path names";
inline constexpr std::string_view kLockedByOther = "Locked by other process";
inline constexpr std::string_view kLockVanished = "Lockfile created, but doesn't exist";
inline constexpr std::string_view kLockInvalidPid = "Lockfile contains invalid pid for system";
inline constexpr std::string_view kLockDeadOwner = "Lockfile contains pid of process not existent on this system anymore";

// An error with one of the messages above; `code` is the errno value behind it, if any.
inline Error LockError(std::string_view message, int code = 0) { return Error{code, std::string(message)}; }

// A lock file naming its holder by process ID: one line, the pid in decimal and "\n". The
// lock is held while the named process lives; it is never released, and a file that names a
// dead process, no valid pid, or the caller itself is taken over.
class PidLockFile {
 public:
  // Fails with "Lockfiles must be given as absolute path names" for a relative path.
  static Result<PidLockFile> Create(std::string path);

  // Takes the lock for the calling process. Fails with "Locked by other process" when the
  // file names another live process. The file is created atomically (written aside, then
  // linked into place), and takeovers are serialised, so of two processes starting at once
  // only one succeeds.
  Result<void> TryLock() const;

  // The pid in the file when that process still runs. Fails with "Lockfile contains invalid
  // pid for system" or "Lockfile contains pid of process not existent on this system anymore".
  Result<Pid> GetOwner() const;

  const std::string& path() const { return path_; }

 private:
  explicit PidLockFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The pid of a lock file's content: decimal digits, surrounding white space allowed; absent
// unless it is a positive number.
std::optional<Pid> ParsePidText(std::string_view text);

}  // namespace agent::platform
