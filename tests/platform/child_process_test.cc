#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include "platform/linux/cgroup.h"
#include "platform/linux/proc_parsers.h"
#include "platform/linux/proc_readers.h"
#include "platform/signals.h"
#include "support/temp_dir.h"

namespace agent::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

ChildSpec Shell(std::string script) { return ChildSpec{.argv = {"/bin/sh", "-c", std::move(script)}}; }

Pid FirstLinePid(const std::string& text) {
  Pid pid = 0;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

// Gone, or a zombie waiting for a reaper we do not control.
bool Ended(Pid pid) {
  auto stat = linux::ReadFile(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return true;
  auto parsed = linux::ParsePidStat(*stat);
  return parsed && parsed->state == 'Z';
}

bool Eventually(const std::function<bool()>& condition) {
  for (auto until = Clock::now() + seconds(20); Clock::now() < until; std::this_thread::sleep_for(milliseconds(10))) {
    if (condition()) return true;
  }
  return condition();
}

bool EventuallyEnded(Pid pid) {
  return Eventually([pid] { return Ended(pid); });
}

// The cgroups this process has made for its children that still exist.
std::vector<std::string> RunCgroupsLeft() {
  std::vector<std::string> left;
  const std::string& parent = linux::RunCgroupSupport().parent;
  if (parent.empty()) return left;
  const std::string own = "agent-run-" + std::to_string(::getpid()) + "-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    if (entry.path().filename().string().starts_with(own)) left.push_back(entry.path().string());
  }
  return left;
}

std::string UnifiedCgroupOf(Pid pid) {
  auto text = linux::ReadFile(std::filesystem::path("/proc") / std::to_string(pid) / "cgroup");
  return text ? linux::ParseUnifiedCgroupPath(*text).value_or("") : "";
}

// Every way a child can be launched: in a cgroup of its own where this system allows one (the
// reason is printed where it does not), and in its process group alone.
std::vector<bool> ContainmentModes() {
  if (linux::RunCgroupSupport().parent.empty()) {
    std::cout << "children get no cgroup here: " << linux::RunCgroupSupport().reason << "\n";
    return {false};
  }
  return {true, false};
}

Pid ReadPid(const std::filesystem::path& file) {
  std::ifstream in(file);
  Pid pid = 0;
  in >> pid;
  return pid;
}

TEST(ChildProcessTest, KeepsTheFirstBytesOfEachStream) {
  const struct {
    std::size_t printed;
    std::size_t kept;
    bool truncated;
  } cases[] = {
      {100, 100, false},
      {8192, 8192, false},
      {10000, 8192, true},
      {20 * 1000 * 1000, 8192, true},  // drained and dropped, never held
  };
  for (const auto& c : cases) {
    auto script = "head -c " + std::to_string(c.printed) + " /dev/zero | tr '\\000' a; echo oops >&2";
    auto result = ChildProcess::Run(Shell(script), seconds(60));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->status.Success()) << c.printed;
    EXPECT_EQ(result->stdout_text, std::string(c.kept, 'a')) << c.printed;
    EXPECT_EQ(result->stdout_truncated, c.truncated) << c.printed;
    EXPECT_EQ(result->stderr_text, "oops\n");
    EXPECT_FALSE(result->timed_out);
  }
}

TEST(ChildProcessTest, WorkingDirectoryEnvironmentAndExitCode) {
  auto dir = std::filesystem::temp_directory_path() / ("platform-child-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("AGENT_PLATFORM_TEST_KEEP", "inherited", 1);
  ::setenv("AGENT_PLATFORM_TEST_OVERRIDE", "old", 1);
  ChildSpec launch = Shell("pwd; echo \"$AGENT_PLATFORM_TEST_KEEP $AGENT_PLATFORM_TEST_OVERRIDE $VYN_EVN_INSTANCE_ID\"; "
                         "read line; echo \"stdin:[$line]\"; grep -E '^Sig(Blk|Ign)' /proc/self/status; exit 3");
  launch.working_dir = dir.string();
  launch.env = {{"AGENT_PLATFORM_TEST_OVERRIDE", "new"}, {"VYN_EVN_INSTANCE_ID", "i-123"}};
  launch.capture_stderr = false;
  // The agent runs with its asynchronous signals blocked and may ignore some; its children
  // start with nothing blocked and standard signals at their defaults.
  ASSERT_TRUE(BlockAsyncSignals());
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto result = ChildProcess::Run(launch, seconds(60));
  ::signal(SIGPIPE, old_pipe);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->status.exited);
  EXPECT_EQ(result->status.code, 3);
  const std::string expected_start = dir.string() + "\ninherited new i-123\nstdin:[]\nSigBlk:\t0000000000000000\nSigIgn:\t";
  ASSERT_EQ(result->stdout_text.substr(0, expected_start.size()), expected_start);
  auto ignored = std::stoull(result->stdout_text.substr(expected_start.size()), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffull, 0u) << "standard signals ignored in the child";
  std::filesystem::remove_all(dir);
}

TEST(ChildProcessTest, StartErrorsAreValues) {
  const struct {
    ChildSpec launch;
    int code;
    const char* mentions;
  } cases[] = {
      {ChildSpec{.argv = {"/nonexistent/bash", "-c", "true"}}, ENOENT, "/nonexistent/bash"},
      {ChildSpec{.argv = {"/bin/sh", "-c", "true"}, .working_dir = "/nonexistent/work/dir"}, ENOENT, "chdir /nonexistent/work/dir"},
      {ChildSpec{.argv = {"/bin/sh", "-c", "true"}, .working_dir = "/etc/hostname"}, ENOTDIR, "chdir /etc/hostname"},
      {ChildSpec{}, EINVAL, "no program"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::Start(c.launch);
    ASSERT_FALSE(child) << c.mentions;
    EXPECT_EQ(child.error().code, c.code) << child.error().message;
    EXPECT_NE(child.error().message.find(c.mentions), std::string::npos) << child.error().message;
  }
}

TEST(ChildProcessTest, TimeOutKillsTheWholeGroup) {
  for (bool contain : ContainmentModes()) {
    SCOPED_TRACE(contain ? "own cgroup" : "process group");
    // The background sleep is a grandchild; it must die with the shell.
    auto started = Clock::now();
    ChildSpec launch = Shell("sleep 60 & echo $!; wait");
    launch.contain_in_cgroup = contain;
    auto result = ChildProcess::Run(launch, milliseconds(300));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->timed_out);
    EXPECT_FALSE(result->status.exited);
    EXPECT_EQ(result->status.signal, SIGKILL);
    EXPECT_LT(Clock::now() - started, seconds(20));
    Pid grandchild = FirstLinePid(result->stdout_text);
    ASSERT_GT(grandchild, 0) << result->stdout_text;
    EXPECT_TRUE(EventuallyEnded(grandchild));
    EXPECT_EQ(RunCgroupsLeft(), std::vector<std::string>{});
  }
}

// A descendant that left the process group and the session (setsid) still belongs to the run:
// in a cgroup of its own a time-out or cancel ends it too, where the process group alone misses
// it. The process group row shows that the case catches the fault.
TEST(ChildProcessTest, KillEndsDescendantsThatLeftTheSession) {
  if (linux::RunCgroupSupport().parent.empty()) {
    GTEST_SKIP() << "children get no cgroup here: " << linux::RunCgroupSupport().reason;
  }
  const struct {
    bool contain;
    bool escapee_ends;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contain ? "own cgroup" : "process group");
    agent::testing::TempDir dir("escape");
    const auto marker = dir.Fs() / "escaped";
    ChildSpec launch = Shell("setsid sh -c 'echo $$ > " + marker.string() + ".part; mv " + marker.string() +
                             ".part " + marker.string() + "; exec sleep 60' & wait");
    launch.contain_in_cgroup = c.contain;
    auto child = ChildProcess::Start(launch);
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(Eventually([&] { return ReadPid(marker) > 0; }));
    const Pid escapee = ReadPid(marker);
    ASSERT_TRUE((*child)->Kill());
    EXPECT_EQ((*child)->Wait().status.signal, SIGKILL);
    if (c.escapee_ends) {
      EXPECT_TRUE(EventuallyEnded(escapee));
    } else {
      EXPECT_FALSE(Ended(escapee));
      ::kill(escapee, SIGKILL);
    }
    EXPECT_EQ(RunCgroupsLeft(), std::vector<std::string>{});
  }
}

// A run that ends by itself leaves what it started running, as it always has: the survivors go
// back to the agent's own cgroup, and the run's cgroup is removed.
TEST(ChildProcessTest, SurvivorsOfARunThatEndedAreLeftRunningInTheAgentsCgroup) {
  if (linux::RunCgroupSupport().parent.empty()) {
    GTEST_SKIP() << "children get no cgroup here: " << linux::RunCgroupSupport().reason;
  }
  agent::testing::TempDir dir("survivor");
  const auto marker = dir.Fs() / "survivor";
  auto result = ChildProcess::Run(Shell("setsid sh -c 'echo $$ > " + marker.string() + ".part; mv " +
                                        marker.string() + ".part " + marker.string() + "; exec sleep 60' & " +
                                        "until [ -s " + marker.string() + " ]; do sleep 0.05; done; echo started"),
                                  seconds(60));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->status.Success());
  EXPECT_EQ(result->stdout_text, "started\n");
  const Pid survivor = ReadPid(marker);
  ASSERT_GT(survivor, 0);
  EXPECT_FALSE(Ended(survivor));
  EXPECT_EQ(UnifiedCgroupOf(survivor), UnifiedCgroupOf(::getpid()));
  EXPECT_EQ(RunCgroupsLeft(), std::vector<std::string>{});
  ::kill(survivor, SIGKILL);
}

// Descriptors that the agent holds without close-on-exec (a library's, or one that another
// thread opened a moment ago) never reach a child, however it is launched.
TEST(ChildProcessTest, ChildHasOnlyStandardInputOutputAndError) {
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int file = ::open("/dev/null", O_RDONLY);
  const int high = ::fcntl(file, F_DUPFD, 200);
  ASSERT_GE(file, 0);
  ASSERT_GE(high, 200);
  for (bool contain : ContainmentModes()) {
    SCOPED_TRACE(contain ? "own cgroup" : "process group");
    for (bool capture_stderr : {true, false}) {
      ChildSpec launch = Shell("ls /proc/$$/fd; :");
      launch.contain_in_cgroup = contain;
      launch.capture_stderr = capture_stderr;
      auto result = ChildProcess::Run(launch, seconds(60));
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->stdout_text, "0\n1\n2\n");
    }
  }
  for (int fd : {pair[0], pair[1], file, high}) ::close(fd);
}

TEST(ChildProcessTest, DescendantHoldingThePipeDoesNotHoldTheReader) {
  ChildSpec launch = Shell("sleep 60 & echo $!; echo hi");
  launch.exit_grace = milliseconds(100);
  auto started = Clock::now();
  auto result = ChildProcess::Run(launch, seconds(30));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_LT(Clock::now() - started, seconds(20));
  EXPECT_FALSE(result->timed_out);
  EXPECT_TRUE(result->status.Success());
  Pid grandchild = FirstLinePid(result->stdout_text);
  EXPECT_EQ(result->stdout_text, std::to_string(grandchild) + "\nhi\n");
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
}

TEST(ChildProcessTest, KillFromAnotherThreadWhileWaiting) {
  auto child = ChildProcess::Start(ChildSpec{.argv = {"/bin/sleep", "60"}});
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_FALSE((*child)->Wait(milliseconds(20)).has_value());  // still running
  std::thread canceller([&] { EXPECT_TRUE((*child)->Kill()); });
  ChildResult result = (*child)->Wait();
  canceller.join();
  EXPECT_EQ(result.status.signal, SIGKILL);
  EXPECT_FALSE(result.status.Success());
  EXPECT_EQ(DescribeExit(result.status), "signal: killed");
  EXPECT_EQ(DescribeExit(ExitStatus{.exited = true, .code = 3}), "exit status 3");
  // Reaped once: later calls give the same result, and there is nothing left to kill.
  EXPECT_EQ((*child)->Wait().status.signal, SIGKILL);
  EXPECT_FALSE((*child)->Kill());
}

TEST(ChildProcessTest, KillFailsOnceTheChildHasEndedSoItsOwnExitStatusStands) {
  // Ended but not yet waited for (a zombie), and ended while a background job still holds its
  // output pipe: either way a kill that comes now is too late and says so.
  for (const char* script : {"exit 3", "sleep 30 & echo $!; exit 3"}) {
    SCOPED_TRACE(script);
    auto child = ChildProcess::Start(Shell(script));
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(EventuallyEnded((*child)->pid()));
    auto killed = (*child)->Kill();
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().code, ESRCH);
    ChildResult result = (*child)->Wait();
    EXPECT_TRUE(result.status.exited);
    EXPECT_EQ(result.status.code, 3);
    EXPECT_FALSE((*child)->Kill());
    if (Pid job = FirstLinePid(result.stdout_text); job > 0) ::kill(job, SIGKILL);
  }
}

}  // namespace

}  // namespace agent::platform
