#include "platform/linux/cgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/linux/proc_parsers.h"
#include "platform/linux/proc_readers.h"

namespace agent::platform::linux {
namespace {

using Clock = std::chrono::steady_clock;

// How long a killed run's processes are given to end before the cgroup is given up on. SIGKILL
// ends a process within milliseconds unless it is stuck in the kernel.
constexpr auto kKilledEndLimit = std::chrono::seconds(2);
// Rounds of moving processes out; each round takes those that were forked during the last one.
constexpr int kMoveRounds = 16;

std::string Lowered(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error CgroupError(std::string_view step, const std::string& path, int err) {
  return Error{err, std::string(step) + " " + path + ": " + Lowered(std::strerror(err))};
}

bool WriteText(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  errno = err;
  return n == static_cast<ssize_t>(text.size());
}

// The "populated" line of cgroup.events: whether any process is left in the cgroup or below.
bool Populated(int events_fd) {
  char buffer[256];
  const ssize_t n = ::pread(events_fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return false;
  buffer[n] = '\0';
  return std::strstr(buffer, "populated 1") != nullptr;
}

}  // namespace

std::optional<std::string> ParseUnifiedCgroupPath(std::string_view proc_cgroup) {
  while (!proc_cgroup.empty()) {
    const auto end = proc_cgroup.find('\n');
    std::string_view line = proc_cgroup.substr(0, end);
    proc_cgroup = end == std::string_view::npos ? std::string_view() : proc_cgroup.substr(end + 1);
    if (!line.starts_with("0::")) continue;
    line.remove_prefix(3);
    if (!line.starts_with('/')) return std::nullopt;
    return std::string(line);
  }
  return std::nullopt;
}

std::optional<std::string> CgroupFolder(std::string_view mountinfo, const std::string& path) {
  for (const auto& mount : ParseMountinfo(mountinfo)) {
    if (mount.fs_type != "cgroup2") continue;
    const std::string root = mount.root == "/" ? std::string() : mount.root;
    if (!path.starts_with(root) || (path.size() > root.size() && path[root.size()] != '/')) continue;
    std::string rest = path.substr(root.size());
    if (rest == "/") rest.clear();
    return mount.mount_point + rest;
  }
  return std::nullopt;
}

void RemoveAbandonedRunCgroups(const std::string& parent) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kRunCgroupPrefix)) continue;
    const std::size_t start = kRunCgroupPrefix.size();
    const std::string owner = name.substr(start, name.find('-', start) - start);
    if (owner.empty() || owner.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::access(("/proc/" + owner).c_str(), F_OK) == 0) continue;
    ::rmdir(entry.path().c_str());
  }
}

const CgroupSupport& RunCgroupSupport() {
  static const CgroupSupport support = [] {
    auto own = ReadFileAt("/proc/self/cgroup");
    if (!own) return CgroupSupport{.parent = {}, .reason = own.error().message};
    auto path = ParseUnifiedCgroupPath(*own);
    if (!path) return CgroupSupport{.parent = {}, .reason = "no cgroup v2 hierarchy in /proc/self/cgroup"};
    auto mounts = ReadFileAt("/proc/self/mountinfo");
    if (!mounts) return CgroupSupport{.parent = {}, .reason = mounts.error().message};
    auto folder = CgroupFolder(*mounts, *path);
    if (!folder) return CgroupSupport{.parent = {}, .reason = "no cgroup2 mount shows the cgroup " + *path};
    // A cgroup made and removed again proves both; cgroup.kill came with Linux 5.14.
    auto probe = RunCgroup::Create(*folder);
    if (!probe) return CgroupSupport{.parent = {}, .reason = probe.error().message};
    const bool killable = ::access((probe->path() + "/cgroup.kill").c_str(), W_OK) == 0;
    probe->Release();
    if (!killable) return CgroupSupport{.parent = {}, .reason = "the kernel has no cgroup.kill"};
    RemoveAbandonedRunCgroups(*folder);
    return CgroupSupport{.parent = *folder, .reason = {}};
  }();
  return support;
}

RunCgroup::RunCgroup(std::string parent, std::string path, int fd)
    : parent_(std::move(parent)), path_(std::move(path)), fd_(fd) {}

RunCgroup::RunCgroup(RunCgroup&& other) noexcept
    : parent_(std::move(other.parent_)), path_(std::move(other.path_)), fd_(other.fd_),
      killed_(other.killed_.load()) {
  other.path_.clear();
  other.fd_ = -1;
}

RunCgroup::~RunCgroup() { Release(); }

Result<RunCgroup> RunCgroup::Create(const std::string& parent) {
  static std::atomic<unsigned> counter{0};
  const std::string stem = parent + "/" + std::string(kRunCgroupPrefix) + std::to_string(::getpid()) + "-";
  for (int attempt = 0;; ++attempt) {
    std::string path = stem + std::to_string(counter.fetch_add(1));
    if (::mkdir(path.c_str(), 0755) != 0) {
      // A folder of that name left by an earlier agent with the same pid: take the next.
      if (errno == EEXIST && attempt < 100) continue;
      return std::unexpected(CgroupError("create cgroup", path, errno));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      ::rmdir(path.c_str());
      return std::unexpected(CgroupError("open cgroup", path, err));
    }
    return RunCgroup(parent, std::move(path), fd);
  }
}

Result<void> RunCgroup::Kill() {
  killed_ = true;
  if (!WriteText(path_ + "/cgroup.kill", "1")) return std::unexpected(CgroupError("kill cgroup", path_, errno));
  return {};
}

void RunCgroup::Release() {
  if (path_.empty()) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  const int events = ::open((path_ + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
  auto move_out = [&] {
    for (int round = 0; round < kMoveRounds; ++round) {
      auto procs = ReadFileAt(path_ + "/cgroup.procs");
      if (!procs || procs->empty()) return;
      for (std::string_view rest = *procs; !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string pid(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!pid.empty()) (void)WriteText(parent_ + "/cgroup.procs", pid);
      }
    }
  };
  if (!killed_) move_out();
  // Processes leave the cgroup as they end; the kernel reports the change on cgroup.events.
  if (events >= 0) {
    const auto until = Clock::now() + kKilledEndLimit;
    while (Populated(events)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{events, POLLPRI, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) < 0 && errno != EINTR) break;
    }
    ::close(events);
  }
  // What a kill could not end in time (or what was forked during the moves) goes back too: an
  // empty cgroup is the only kind that can be removed.
  move_out();
  ::rmdir(path_.c_str());
  path_.clear();
}

}  // namespace agent::platform::linux
