#include "platform/pid_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/host.h"

namespace agent::platform {
namespace {

// Holds an exclusive flock on the lock file's directory, so that two agents replacing a stale
// file cannot both remove and recreate it. Best effort: without it the link below still
// decides between simultaneous creators.
class DirectoryGuard {
 public:
  explicit DirectoryGuard(const std::filesystem::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirectoryGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryGuard(const DirectoryGuard&) = delete;
  DirectoryGuard& operator=(const DirectoryGuard&) = delete;

 private:
  int fd_ = -1;
};

// The caller's pid line, written aside in the same directory so it can be linked into place.
Result<std::string> WriteTemporary(const std::string& path, Pid self) {
  std::string name = path + ".XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("create temporary lock file", errno));
  std::string line = std::to_string(self) + "\n";
  ssize_t written = ::write(fd, line.data(), line.size());
  int err = errno;
  ::fchmod(fd, 0644);
  ::close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    ::unlink(name.c_str());
    return std::unexpected(ErrnoError("write temporary lock file", written < 0 ? err : EIO));
  }
  return name;
}

}  // namespace

Result<void> PidLockFile::TryLock() const {
  const Pid self = OwnPid();
  DirectoryGuard guard(std::filesystem::path(path_).parent_path());
  auto temporary = WriteTemporary(path_, self);
  if (!temporary) return std::unexpected(temporary.error());

  auto attempt = [&]() -> Result<void> {
    // Two rounds: the second follows the removal of a stale file.
    for (int round = 0; round < 2; ++round) {
      if (::link(temporary->c_str(), path_.c_str()) == 0) {
        auto owner = GetOwner();
        if (!owner && owner.error().code == ENOENT) return std::unexpected(LockError(kLockVanished, ENOENT));
        if (!owner) return std::unexpected(owner.error());
        if (*owner != self) return std::unexpected(LockError(kLockedByOther));
        return {};
      }
      if (errno != EEXIST) return std::unexpected(ErrnoError("link " + path_, errno));
      auto owner = GetOwner();
      if (owner) {
        if (*owner == self) return {};
        return std::unexpected(LockError(kLockedByOther));
      }
      bool stale = owner.error().message == kLockInvalidPid || owner.error().message == kLockDeadOwner;
      if (!stale && owner.error().code != ENOENT) return std::unexpected(owner.error());
      if (stale && ::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(ErrnoError("remove stale " + path_, errno));
      }
    }
    return std::unexpected(LockError(kLockedByOther));
  };
  auto result = attempt();
  ::unlink(temporary->c_str());
  return result;
}

}  // namespace agent::platform
