#include "support/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace agent::testing {
namespace {

// Kilobytes of a "VmRSS:" or "VmHWM:" line of /proc/self/status.
std::size_t StatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
  }
  return 0;
}

// A lock as PartialFile takes one on the file it writes.
class LockedFile final : public FileHolder {
 public:
  explicit LockedFile(int fd) : fd_(fd) {}
  ~LockedFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

std::optional<unsigned> FileMode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0u;
  return static_cast<unsigned>(st.st_mode & 07777);
}

std::size_t ResidentKb() { return StatusKb("VmRSS:"); }
std::size_t PeakResidentKb() { return StatusKb("VmHWM:"); }
bool ResetPeakResident() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

std::unique_ptr<FileHolder> HoldAsBusy(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return nullptr;
  return std::make_unique<LockedFile>(fd);
}

}  // namespace agent::testing
