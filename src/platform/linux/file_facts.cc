#include "platform/file_facts.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <vector>

namespace agent::platform {
namespace {

// Linux's default when the setting cannot be read (kernels before 4.11 have none).
constexpr unsigned kDefaultUnprivilegedPortStart = 1024;

std::string UserName(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace

Result<FileFacts> ReadFileFacts(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return std::unexpected(ErrnoError("lstat " + path, errno));
  struct stat st = link;
  FileFacts facts;
  facts.symlink = S_ISLNK(link.st_mode);
  if (facts.symlink && ::stat(path.c_str(), &st) != 0) return std::unexpected(ErrnoError("stat " + path, errno));
  facts.directory = S_ISDIR(st.st_mode);
  facts.regular = S_ISREG(st.st_mode);
  facts.mode = static_cast<unsigned>(st.st_mode & 07777);
  facts.uid = st.st_uid;
  facts.owner = UserName(st.st_uid);
  struct statvfs fs {};
  facts.read_only_fs = ::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
  facts.writable = ::access(path.c_str(), W_OK) == 0;
  return facts;
}

unsigned UnprivilegedPortStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  std::string text;
  if (!(in >> text)) return kDefaultUnprivilegedPortStart;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultUnprivilegedPortStart;
  return value;
}

}  // namespace agent::platform
