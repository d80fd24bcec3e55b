#include "platform/linux/cgroup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace agent::platform::linux {
namespace {

TEST(CgroupTest, UnifiedPathOfAProcess) {
  const struct {
    const char* name;
    const char* text;
    std::optional<std::string> path;
  } cases[] = {
      {"unified only", "0::/system.slice/agent.service\n", "/system.slice/agent.service"},
      {"hybrid, at the root", "9:name=systemd:/\n4:memory:/x/y\n1:cpu:/\n0::/\n", "/"},
      {"no trailing line break", "1:cpu:/\n0::/user.slice/a b", "/user.slice/a b"},
      {"colons in the path", "0::/a:b:c\n", "/a:b:c"},
      {"legacy hierarchies only", "9:name=systemd:/user.slice\n1:cpu:/\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"not a path", "0::relative\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseUnifiedCgroupPath(c.text), c.path) << c.name;
  }
}

TEST(CgroupTest, FolderOfACgroupUnderTheMounts) {
  const std::string unified = "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
                              "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
                              "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string pure = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
  // Inside a container: the mount shows the container's part of the hierarchy.
  const std::string container = "500 400 0:26 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n";
  const std::string escaped = "30 23 0:26 / /sys/fs/my\\040cgroups rw - cgroup2 cgroup2 rw\n";
  const struct {
    const char* name;
    const std::string& mounts;
    std::string path;
    std::optional<std::string> folder;
  } cases[] = {
      {"hybrid, root cgroup", unified, "/", "/sys/fs/cgroup/unified"},
      {"hybrid, a service", unified, "/system.slice/agent.service", "/sys/fs/cgroup/unified/system.slice/agent.service"},
      {"unified, a service", pure, "/system.slice/agent.service", "/sys/fs/cgroup/system.slice/agent.service"},
      {"container, its own cgroup", container, "/docker/abc", "/sys/fs/cgroup"},
      {"container, below its own", container, "/docker/abc/sub", "/sys/fs/cgroup/sub"},
      {"container, outside its part", container, "/docker/other", std::nullopt},
      {"container, a name that only begins alike", container, "/docker/abcd", std::nullopt},
      {"escaped mount point", escaped, "/a", "/sys/fs/my cgroups/a"},
      {"no cgroup2 mount", "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", "/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CgroupFolder(c.mounts, c.path), c.folder) << c.name;
  }
}

// Made empty below a parent folder and removed again; a release after a release does nothing.
TEST(CgroupTest, RunCgroupIsCreatedAndRemoved) {
  const auto& support = RunCgroupSupport();
  if (support.parent.empty()) GTEST_SKIP() << "children get no cgroup here: " << support.reason;
  EXPECT_TRUE(support.reason.empty());
  auto made = RunCgroup::Create(support.parent);
  ASSERT_TRUE(made) << made.error().message;
  const std::string path = made->path();
  EXPECT_TRUE(path.starts_with(support.parent + "/agent-run-")) << path;
  EXPECT_GE(made->fd(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_TRUE(made->Kill());  // an empty cgroup is killed without complaint
  made->Release();
  EXPECT_FALSE(std::filesystem::exists(path));
  made->Release();

  auto refused = RunCgroup::Create("/nonexistent/cgroup/folder");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("create cgroup /nonexistent/cgroup/folder/agent-run-"), std::string::npos)
      << refused.error().message;
}

// Cgroups of agents that ended without removing them go when they are empty; those of live
// processes, and those with processes in them, stay.
TEST(CgroupTest, AbandonedRunCgroupsAreRemoved) {
  const auto& support = RunCgroupSupport();
  if (support.parent.empty()) GTEST_SKIP() << "children get no cgroup here: " << support.reason;
  // A pid that no process has: above the largest the kernel hands out.
  const std::string dead = support.parent + "/agent-run-99999999-0";
  const std::string live = support.parent + "/agent-run-" + std::to_string(::getpid()) + "-999999";
  const std::string busy = support.parent + "/agent-run-99999998-0";
  for (const auto& path : {dead, live, busy}) ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(sleeper, 0);
  std::ofstream(busy + "/cgroup.procs") << sleeper << std::flush;

  RemoveAbandonedRunCgroups(support.parent);
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(busy));

  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  for (const auto& path : {live, busy}) EXPECT_EQ(::rmdir(path.c_str()), 0) << path;
}

}  // namespace
}  // namespace agent::platform::linux
