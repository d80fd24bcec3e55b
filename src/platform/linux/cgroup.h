#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

// A cgroup (v2) of its own for each child process, so that ending a child's run reaches every
// process it started, also those that left its process group or session.
namespace agent::platform::linux {

// The cgroup v2 path of a process from its /proc/[pid]/cgroup ("0::/system.slice/x.service"):
// the path inside the hierarchy, absent when the process has no unified-hierarchy line.
std::optional<std::string> ParseUnifiedCgroupPath(std::string_view proc_cgroup);

// The folder of cgroup `path` under the cgroup2 mounts of /proc/self/mountinfo: the first
// mount whose root holds the path. Absent when no cgroup2 mount shows it.
std::optional<std::string> CgroupFolder(std::string_view mountinfo, const std::string& path);

// Run cgroups are named after the agent's pid and a counter: "agent-run-<pid>-<n>".
inline constexpr std::string_view kRunCgroupPrefix = "agent-run-";

// Removes the run cgroups that an agent which ended without cleaning up (killed, or ended by its
// fuse) left empty in `parent`: those named after a process that no longer exists. One whose
// processes still run stays.
void RemoveAbandonedRunCgroups(const std::string& parent);

// Whether this process may give its children cgroups of their own: its own cgroup folder, when a
// cgroup created there can be killed as a whole, or why not. Decided once, on first use, when
// the cgroups that ended agents left behind are removed.
struct CgroupSupport {
  std::string parent;  // the agent's own cgroup folder; empty when unsupported
  std::string reason;  // why not, when unsupported
};
const CgroupSupport& RunCgroupSupport();

// One child's cgroup, created empty below the agent's own and removed again by Release.
class RunCgroup {
 public:
  static Result<RunCgroup> Create(const std::string& parent);
  RunCgroup(RunCgroup&& other) noexcept;
  RunCgroup& operator=(RunCgroup&&) = delete;
  RunCgroup(const RunCgroup&) = delete;
  ~RunCgroup();

  // Open folder descriptor, as clone3 takes it to start a child inside.
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // SIGKILL to every process in the cgroup at once.
  Result<void> Kill();

  // Removes the cgroup. Processes that outlived the run without being killed go back to the
  // agent's own cgroup, as they would have stayed in its process group; after a kill their end
  // is awaited for a short while first. Safe to call more than once.
  void Release();

 private:
  RunCgroup(std::string parent, std::string path, int fd);
  std::string parent_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> killed_{false};
};

}  // namespace agent::platform::linux
