#include "platform/host.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace agent::platform {

Result<std::string> HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::unexpected(ErrnoError("gethostname", errno));
  return std::string(name);
}

namespace {

Result<std::string> LookUpUserName(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int err;
  while ((err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (err != 0) return std::unexpected(ErrnoError("look up user " + std::to_string(uid), err));
  if (found == nullptr) return std::unexpected(Error{ENOENT, "user: unknown userid " + std::to_string(uid)});
  return std::string(found->pw_name);
}

// What identifies one version of the user database file; a file that cannot be read about
// matches nothing, so every call looks the user up again.
struct FileStamp {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileStamp& other) const {
    return known && other.known && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileStamp StampOf(const char* path) {
  struct stat info{};
  if (::stat(path, &info) != 0) return {};
  return FileStamp{true, info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

}  // namespace

// The name is asked for with every assistant heartbeat; reading and scanning the user database
// each time cost more than the rest of the heartbeat's own work. It is looked up again whenever
// the effective user or the file (replaced or written) changes.
Result<std::string> CurrentUserName() {
  static std::mutex mutex;
  static std::optional<std::pair<uid_t, FileStamp>> key;  // guarded by mutex, with name
  static std::string name;
  const uid_t uid = ::geteuid();
  const FileStamp stamp = StampOf("/etc/passwd");
  std::lock_guard lock(mutex);
  if (key && key->first == uid && key->second == stamp) return name;
  auto found = LookUpUserName(uid);
  if (!found) return found;
  key.emplace(uid, stamp);
  name = *found;
  return found;
}

Pid OwnPid() { return static_cast<Pid>(::getpid()); }

Result<std::string> ExecutablePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(ErrnoError("readlink /proc/self/exe", errno));
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

int OwnThreadCount() {
  // One directory entry per thread; no parsing of /proc/self/status needed. Plain readdir: it
  // runs every fuse check, and a std::filesystem iterator builds a path per entry.
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;  // thread ids are digits; skips "." and ".."
  }
  ::closedir(dir);
  return count;
}

bool ProcessAlive(Pid pid) {
  if (pid <= 0) return false;
  // EPERM: the process exists but belongs to someone else.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

Result<std::vector<NetworkInterface>> NetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(ErrnoError("getifaddrs", errno));
  std::vector<NetworkInterface> interfaces;
  auto interface_named = [&](const char* name) -> NetworkInterface& {
    for (auto& i : interfaces) {
      if (i.name == name) return i;
    }
    interfaces.push_back(NetworkInterface{name, ::if_nametoindex(name), {}});
    return interfaces.back();
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetworkInterface& interface = interface_named(a->ifa_name);
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      bool loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
      interface.addresses.push_back(InterfaceAddress{text, false, loopback});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      bool loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
      interface.addresses.push_back(InterfaceAddress{text, true, loopback});
    }
  }
  ::freeifaddrs(list);
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const NetworkInterface& a, const NetworkInterface& b) { return a.index < b.index; });
  return interfaces;
}

}  // namespace agent::platform
