#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace agent::platform {
namespace {

// Lower-case like the rest of the error texts, e.g. "open x: no such file or directory".
Error FileError(std::string_view step, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error{err, std::string(step) + " " + path + ": " + reason};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<Error> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("write", path, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// The folder part of a path ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Puts a folder's entries (a file created or renamed in it) on disk.
std::optional<Error> SyncFolder(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return FileError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return FileError("sync", dir, errno);
  return std::nullopt;
}

}  // namespace

Result<bool> PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return false;
  return std::unexpected(ErrnoError("stat " + path, err));
}

Result<void> CreateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(ErrnoError("mkdir " + path, err));
}

Result<void> ReadFileInPieces(const std::string& path, const std::function<bool(std::string_view)>& sink) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(FileError("open", path, errno));
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(FileError("read", path, errno));
    if (n == 0 || !sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return {};
  }
}

Result<void> CreateDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(FileError("create folder", path, ENOTDIR));
  }
  const std::string parent = FolderOf(path);
  if (parent != path) {
    if (auto made = CreateDirectories(parent, mode); !made) return made;
  }
  // The umask can only take bits away from mkdir's mode; chmod sets them exactly. Until then
  // the folder is at most as open as `mode`.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errno == EEXIST) return {};  // made by someone else meanwhile
    return std::unexpected(FileError("create folder", path, errno));
  }
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(FileError("chmod", path, errno));
  return {};
}

Result<void> CreateFileIfMissing(const std::string& path, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode)));
  if (fd.get() < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(FileError("create", path, errno));
  }
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return std::unexpected(FileError("chmod", path, errno));
  return {};
}

void RestrictOpenedFile(std::FILE* file, unsigned max_mode) {
  if (file == nullptr) return;
  const int fd = ::fileno(file);
  if (fd < 0) return;
  if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777 & ~max_mode) != 0) {
    ::fchmod(fd, st.st_mode & 07777 & max_mode);
  }
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError("open", path, errno));
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(FileError("read", path, err));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Result<void> WriteWholeFile(const std::string& path, std::string_view data, unsigned mode) {
  // Created with `mode` already, so the content is never readable beyond it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(FileError("open", path, errno));
  std::optional<Error> error;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) error = FileError("chmod", path, errno);
  for (std::size_t done = 0; !error && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = FileError("write", path, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !error) error = FileError("close", path, errno);
  if (error) return std::unexpected(*error);
  return {};
}

Result<void> AppendToFile(const std::string& path, std::string_view data, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return std::unexpected(FileError("open", path, errno));
  if (auto error = WriteAll(fd.get(), data, path)) return std::unexpected(*error);
  return {};
}

Result<FileTail> ReadFileTail(const std::string& path, std::uint64_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(FileError("open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(FileError("stat", path, errno));
  FileTail tail;
  tail.cut = static_cast<std::uint64_t>(info.st_size) > limit;
  if (tail.cut && ::lseek(fd.get(), static_cast<off_t>(static_cast<std::uint64_t>(info.st_size) - limit), SEEK_SET) < 0) {
    return std::unexpected(FileError("seek", path, errno));
  }
  char buffer[8192];
  while (tail.content.size() < limit) {
    const ssize_t n = ::read(fd.get(), buffer, std::min<std::uint64_t>(sizeof buffer, limit - tail.content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(FileError("read", path, errno));
    if (n == 0) break;
    tail.content.append(buffer, static_cast<std::size_t>(n));
  }
  return tail;
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(FileError("remove", path, errno));
  return {};
}

// The file is locked while it is open, which is what RemoveAbandonedPartialFiles looks for.
struct PartialFile::State {
  std::string path;
  int fd = -1;
  bool kept = false;
  ~State() {
    if (fd >= 0 && !kept) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
  }
};

Result<PartialFile> PartialFile::Create(const std::string& dir, std::string_view prefix) {
  auto state = std::make_unique<State>();
  state->path = dir + "/" + std::string(prefix) + "XXXXXX";
  state->fd = ::mkostemp(state->path.data(), O_CLOEXEC);
  if (state->fd < 0) return std::unexpected(FileError("create", state->path, errno));
  (void)::flock(state->fd, LOCK_EX);
  return PartialFile(std::move(state));
}

PartialFile::PartialFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
PartialFile::PartialFile(PartialFile&&) noexcept = default;
PartialFile& PartialFile::operator=(PartialFile&&) noexcept = default;
PartialFile::~PartialFile() = default;

const std::string& PartialFile::path() const { return state_->path; }

Result<void> PartialFile::Append(std::string_view data) {
  if (auto error = WriteAll(state_->fd, data, state_->path)) return std::unexpected(*error);
  return {};
}

Result<void> PartialFile::Keep(const std::string& target, unsigned mode) {
  if (::fchmod(state_->fd, static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(FileError("chmod", state_->path, errno));
  }
  // Content first: a rename that reached the disk before the data would leave `target` empty
  // or short after a power cut.
  if (::fsync(state_->fd) != 0) return std::unexpected(FileError("sync", state_->path, errno));
  if (::rename(state_->path.c_str(), target.c_str()) != 0) {
    return std::unexpected(FileError("rename", state_->path + " to " + target, errno));
  }
  state_->kept = true;
  if (auto error = SyncFolder(FolderOf(target))) return std::unexpected(*error);
  return {};
}

void RemoveAbandonedPartialFiles(const std::string& dir, std::string_view prefix) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    Fd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(entry.path().c_str());
  }
}

bool CanHoldFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string_view DirectorySeparators() { return "/"; }

char SearchPathSeparator() { return ':'; }

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::size_t VolumeNameLength(std::string_view /*path*/) { return 0; }

}  // namespace agent::platform
