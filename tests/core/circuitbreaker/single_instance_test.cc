#include "core/circuitbreaker/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/manager/signals.h"
#include "platform/build_info.h"
#include "platform/child_process.h"
#include "platform/host.h"
#include "platform/pid_lock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::core::circuitbreaker {
namespace {

using agent::testing::LogCapture;
using agent::testing::TempDir;
using platform::Pid;
using platform::Result;

constexpr Pid kParent = 777;

platform::Error Failed(const char* what) { return platform::Error{EACCES, what}; }

// Names and parents as the test scripts them; signals and kills are recorded, never sent.
class ScriptedProcesses final : public platform::Processes {
 public:
  std::map<Pid, Result<bool>> exists;
  std::map<Pid, Result<std::string>> names;
  std::map<Pid, Result<Pid>> parents;
  Result<void> signal_result;
  std::vector<std::pair<Pid, int>> signals;
  std::vector<Pid> kills;

  Result<bool> Exists(Pid pid) override { return Find(exists, pid, Result<bool>(false)); }
  Result<std::string> Name(Pid pid) override { return Find(names, pid, Unavailable<std::string>()); }
  Result<Pid> Parent(Pid pid) override { return Find(parents, pid, Unavailable<Pid>()); }
  Result<void> Signal(Pid pid, int signal) override {
    signals.emplace_back(pid, signal);
    return signal_result;
  }
  Result<void> Kill(Pid pid) override {
    kills.push_back(pid);
    return {};
  }

  Result<std::vector<Pid>> Pids() override { return Unavailable<std::vector<Pid>>(); }
  Result<std::string> CommandLine(Pid) override { return Unavailable<std::string>(); }
  Result<std::int64_t> StartTimeMs(Pid) override { return Unavailable<std::int64_t>(); }
  Result<platform::ProcessTimes> CpuTimes(Pid) override { return Unavailable<platform::ProcessTimes>(); }
  Result<std::uint64_t> ResidentBytes(Pid) override { return Unavailable<std::uint64_t>(); }
  Result<double> MemoryPercent(Pid) override { return Unavailable<double>(); }
  Result<platform::ProcessTable> Snapshot() override { return Unavailable<platform::ProcessTable>(); }
  Result<std::vector<platform::CommandLineEntry>> CommandLines(platform::Duration) override {
    return Unavailable<std::vector<platform::CommandLineEntry>>();
  }

 private:
  template <typename T>
  static Result<T> Unavailable() {
    return std::unexpected(platform::DataError("not scripted"));
  }
  template <typename T>
  static T Find(const std::map<Pid, T>& map, Pid pid, T missing) {
    auto it = map.find(pid);
    return it == map.end() ? missing : it->second;
  }
};

TEST(SingleInstance, NamesCompareExactly) {
  for (const char* name : {"agent", "agent.exe"}) EXPECT_TRUE(IsAgentName(name)) << name;
  for (const char* name : {"Agent.exe", "AGENT", "agent.EXE", "agent-fast", "agent ", "xagent", ""}) {
    EXPECT_FALSE(IsAgentName(name)) << name;
  }
  for (const char* name : {"lumidrift", "lumidrift.exe"}) EXPECT_TRUE(IsDaemonName(name)) << name;
  for (const char* name : {"Lumidrift", "lumidrift.ex", "lumidrift.exe.old", "agent"}) {
    EXPECT_FALSE(IsDaemonName(name)) << name;
  }
}

TEST(SingleInstance, TakesAMissingStaleOrOwnLockFile) {
  const std::string own = std::to_string(platform::OwnPid()) + "\n";
  // "" stands for no file at all.
  for (const std::string& before : {std::string(), std::string("2147483647\n"), std::string("garbage"),
                                   std::string("-4\n"), own}) {
    SCOPED_TRACE(before);
    TempDir dir("guard");
    if (!before.empty()) dir.Write("vynAgent.pid", before);
    ScriptedProcesses processes;
    LogCapture logs;
    const auto checked = SingleInstanceCheck(dir.Path(), processes);
    EXPECT_TRUE(checked) << checked.error();
    EXPECT_EQ(dir.Read("vynAgent.pid"), own);
    EXPECT_TRUE(logs.Contains(spdlog::level::debug, "New lockfile(" + (dir.Fs() / "vynAgent.pid").string() + ") successfully or existed"));
    EXPECT_TRUE(processes.signals.empty());
  }
}

TEST(SingleInstance, NeedsAnAbsoluteWorkingPath) {
  ScriptedProcesses processes;
  LogCapture logs;
  const auto checked = SingleInstanceCheck("", processes);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "Lockfiles must be given as absolute path names");
  EXPECT_TRUE(logs.Contains(spdlog::level::err,
                            "Cannot init pid file and error is:Lockfiles must be given as absolute path names"));
}

// The lock file names a live process that is not this one; its name and parent decide.
TEST(SingleInstance, LiveHolderDecidesByNameAndParent) {
  // Any live process other than this one holds the file: a shell that waits.
  auto holder = platform::ChildProcess::Start(
      platform::ShellCommand(platform::OsName() == "windows" ? "ping -n 120 127.0.0.1 >nul" : "exec sleep 60"));
  ASSERT_TRUE(holder) << holder.error().message;
  const Pid pid = (*holder)->pid();
  const std::string line = std::to_string(pid) + "\n";

  using R = Result<std::string>;
  const auto fail = [](const char* what) { return std::unexpected(Failed(what)); };
  const struct {
    const char* name;
    Result<bool> exists;
    R holder_name;
    Result<Pid> parent;
    R parent_name;
    bool signal_fails;
    bool start_fails;
    bool signalled;
    bool killed;
    std::string log;
  } cases[] = {
      {"agent asked to stop", true, "agent", kParent, "bash", false, true, true, false,
       "Send SigUserStop signal success, pid:" + std::to_string(pid)},
      {"agent.exe asked to stop", true, "agent.exe", kParent, "lumidrift", false, true, true, false,
       "Other agent is running, is a panic scene, kill it. Pid: " + std::to_string(pid)},
      {"agent under the daemon killed when the signal fails", true, "agent.exe", kParent, "lumidrift.exe", true, true,
       true, true, "Agent's parent(daemon - 777) process is running"},
      // The user-stop signal (20) by its name on the build's system; Windows names no signal 20.
      {"agent left alone when the signal fails without the daemon", true, "agent", kParent, "bash", true, true, true,
       false,
       std::string("Cannot kill running agent. refused, ") + (platform::OsName() == "windows" ? "signal 20" : "stopped")},
      {"agent left alone when its parent is unknown", true, "agent", fail("no parent"), "", true, true, true, false,
       "Exec p.Parent() failed and error is:no parent"},
      {"other name, other parent: the start goes on", true, "vim", kParent, "bash", false, false, false, false,
       "PID(" + std::to_string(pid) +
           ") in vynAgent.pid does exist and the name(vim) does NOT MATCH the agent name, which indicates the agent "
           "process is running"},
      {"a capital letter is another name", true, "Agent.exe", kParent, "bash", false, false, false, false,
       "Agent's parent process name is:bash"},
      {"other name under lumidrift.exe", true, "vim", kParent, "lumidrift.exe", false, true, false, false,
       "Agent's parent(daemon - 777) process is running"},
      {"other name under lumidrift", true, "vim", kParent, "lumidrift", false, true, false, false,
       "Parent process ID is: 777"},
      {"other name under Lumidrift", true, "vim", kParent, "Lumidrift", false, false, false, false,
       "Agent's parent process name is:Lumidrift"},
      {"gone since the owner was read", false, "", kParent, "", false, false, false, false,
       "PID(" + std::to_string(pid) + ") in vynAgent.pid does not exist in system, it may be the legacy file from last process"},
      {"existence unknown", fail("denied"), "", kParent, "", false, true, false, false,
       "Exec PidExists(" + std::to_string(pid) + ") failed and error is:denied"},
      {"name unknown", true, fail("no name"), kParent, "", false, true, false, false,
       "Exec p.Name() failed and error is:no name"},
      {"parent unknown", true, "vim", fail("no parent"), "", false, true, false, false,
       "Exec p.Parent() failed and error is:no parent"},
      {"parent name unknown", true, "vim", kParent, fail("no parent name"), false, true, false, false,
       "Exec p.Name()[parent] failed and error is:no parent name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("guard");
    dir.Write("vynAgent.pid", line);
    ScriptedProcesses processes;
    processes.exists.emplace(pid, c.exists);
    processes.names.emplace(pid, c.holder_name);
    processes.parents.emplace(pid, c.parent);
    processes.names.emplace(kParent, c.parent_name);
    if (c.signal_fails) processes.signal_result = std::unexpected(Failed("refused"));
    LogCapture logs;

    const auto checked = SingleInstanceCheck(dir.Path(), processes);
    if (c.start_fails) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), "Locked by other process");
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
    EXPECT_TRUE(logs.Contains(spdlog::level::warn, "Cannot lock, reason is: Locked by other process"));
    EXPECT_TRUE(logs.Contains(spdlog::level::debug, "GetOwner successfully and pid in file is: " + std::to_string(pid)));
    EXPECT_TRUE(logs.Contains(c.log)) << logs.Dump();
    EXPECT_EQ(processes.signals.size(), c.signalled ? 1u : 0u);
    if (c.signalled && !processes.signals.empty()) {
      EXPECT_EQ(processes.signals[0], std::make_pair(pid, manager::SigUserStop));
    }
    EXPECT_EQ(processes.kills, c.killed ? std::vector<Pid>{pid} : std::vector<Pid>{});
    EXPECT_EQ(dir.Read("vynAgent.pid"), line) << "the holder's file is never taken";
  }
  (*holder)->Kill();
  (*holder)->Wait();
}

}  // namespace
}  // namespace agent::core::circuitbreaker
