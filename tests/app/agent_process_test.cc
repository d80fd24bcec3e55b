// Runs the built agent and agent-fast as a user would, started and signalled the POSIX way: a copy
// in a fresh folder with its configuration files, every address on a fake endpoint on loopback.
// The runs that every build makes are in agent_start_test.cc.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/agent_folder.h"
#include "platform/child_process.h"

extern char** environ;

namespace agent::app {
namespace {

using namespace std::chrono_literals;
using agent::testing::WaitFor;

// One run of an executable with its standard output and standard error collected together.
class AgentProcess {
 public:
  AgentProcess(const AgentFolder& folder, const char* program, std::vector<std::string> args = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, folder.Path().c_str());
    // Whatever the test runner blocks or ignores, the agent starts with the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string path = (folder.Path() / program).string();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int err = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (err != 0) {
      ADD_FAILURE() << "spawn " << path << ": " << err;
      ::close(fds[0]);
      pid_ = -1;
      return;
    }
    reader_ = std::thread([this, fd = fds[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        std::lock_guard lock(mutex_);
        out_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      eof_ = true;
    });
  }

  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  std::string Out() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitFor([&] { return Out().find(text) != std::string::npos || Exited(); }, timeout) &&
           Out().find(text) != std::string::npos;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // True once the process has ended (reaping it).
  bool Exited() {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }
  // The exit status, or nothing when it has not ended normally within `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    if (!WaitFor([&] { return Exited(); }, timeout, 10ms)) return std::nullopt;
    // The process may end before the reader has taken its last lines from the pipe; a child that
    // inherited the pipe can hold it open, so the wait for the end of output is bounded.
    WaitFor([&] {
      std::lock_guard lock(mutex_);
      return eof_;
    }, 10s);
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::string out_;   // guarded by mutex_
  bool eof_ = false;  // guarded by mutex_: the reader has seen the end of the output
};

// Two agents start side by side (each start delay is up to 21 s in the fast build): one is sent
// SIGINT and then SIGTERM, the other SIGTSTP.
TEST(AgentProcess, RunningAgentOnSignals) {
  Endpoint endpoint_a;
  Endpoint endpoint_b;
  AgentFolder folder_a;
  AgentFolder folder_b;
  folder_a.Configure(endpoint_a.BaseUrl(), endpoint_a.BaseUrl());
  folder_b.Configure(endpoint_b.BaseUrl(), endpoint_b.BaseUrl());
  const auto started = std::chrono::steady_clock::now();
  AgentProcess a(folder_a, "agent-fast");
  AgentProcess b(folder_b, "agent-fast");

  constexpr const char* kStarted = "Agent starts successfully.";
  ASSERT_TRUE(a.WaitForOut(kStarted, 90s)) << a.Out() << folder_a.VynLog();
  ASSERT_TRUE(b.WaitForOut(kStarted, 90s)) << b.Out() << folder_b.VynLog();
  // The start delay of the fast build is at most 21 s; the rest of the start is quick.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 35s);

  // The running agent posts "running" heartbeats in whole seconds.
  ASSERT_TRUE(WaitFor([&] { return CountStatus(Heartbeats(endpoint_a), "running") > 0; }, 30s));
  for (const auto& hb : Heartbeats(endpoint_a)) {
    EXPECT_EQ(hb.Status, "running");
    EXPECT_EQ(hb.TimeStamp % 1000, 0);
  }

  // SIGINT has no handler: logged at debug level, and the agent keeps running and reporting.
  a.Signal(SIGINT);
  const std::string ignored = "Handle sig:interrupt error: no handler available for signal interrupt";
  ASSERT_TRUE(WaitFor([&] { return folder_a.VynLogHas(ignored); }, 30s)) << folder_a.VynLog();
  const std::size_t after_interrupt = StatusRequests(endpoint_a).size();
  ASSERT_TRUE(WaitFor([&] { return StatusRequests(endpoint_a).size() > after_interrupt; }, 30s));
  EXPECT_FALSE(a.Exited());

  // SIGTERM: one "upgrading" report with exact milliseconds, then status 0.
  const std::int64_t before_term = NowMs();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.WaitExit(30s), 0);
  const std::int64_t after_term = NowMs();
  const auto hbs_a = Heartbeats(endpoint_a);
  ASSERT_EQ(CountStatus(hbs_a, "upgrading"), 1u) << folder_a.VynLog();
  EXPECT_EQ(CountStatus(hbs_a, "stopped"), 0u);
  for (const auto& hb : hbs_a) {
    if (hb.Status != "upgrading") continue;
    EXPECT_GE(hb.TimeStamp, before_term);
    EXPECT_LE(hb.TimeStamp, after_term);
  }
  EXPECT_TRUE(folder_a.VynLogHas("Agent is upgrading at: ")) << folder_a.VynLog();

  // SIGTSTP: ends with status 0 and reports nothing.
  b.Signal(SIGTSTP);
  EXPECT_EQ(b.WaitExit(30s), 0);
  const auto hbs_b = Heartbeats(endpoint_b);
  EXPECT_EQ(CountStatus(hbs_b, "running"), hbs_b.size());
  EXPECT_TRUE(folder_b.VynLogHas("Agent will stop by SigUserStop. Bye")) << folder_b.VynLog();
}

// Asked to stop while it still hibernates, an agent is not suspended: it ends once its signal
// task runs.
TEST(AgentProcess, StopAskedDuringStartUpEndsTheAgentOnceItRuns) {
  Endpoint endpoint;
  AgentFolder folder;
  folder.Configure(endpoint.BaseUrl(), endpoint.BaseUrl());
  folder.FastAsAgent();
  AgentProcess first(folder, "agent");
  ASSERT_TRUE(WaitFor([&] { return folder.VynLogHas(kHibernation); }, 30s)) << first.Out() << folder.VynLog();
  AgentProcess second(folder, "agent");
  EXPECT_EQ(second.WaitExit(30s), 2) << second.Out() << folder.VynLog();
  EXPECT_EQ(first.WaitExit(60s), 0) << first.Out() << folder.VynLog();
  EXPECT_TRUE(folder.VynLogHas("Agent will stop by SigUserStop. Bye")) << folder.VynLog();
}

// The lock file names a live process of another name: its parent decides. A process named
// "lumidrift" (a copy of the shell) stands in for the daemon.
TEST(AgentProcess, LiveHolderOfAnotherNameDecidesByItsParent) {
  {
    SCOPED_TRACE("parent is not the daemon");
    auto holder = platform::ChildProcess::Start(platform::ChildSpec{.argv = {"/bin/sleep", "60"}});
    ASSERT_TRUE(holder) << holder.error().message;
    Endpoint endpoint;
    AgentFolder folder;
    folder.Configure(endpoint.BaseUrl(), endpoint.BaseUrl());
    folder.FastAsAgent();
    const std::string line = std::to_string((*holder)->pid()) + "\n";
    folder.Write("vynAgent.pid", line);
    AgentProcess run(folder, "agent");
    EXPECT_TRUE(WaitFor([&] { return folder.VynLogHas(kHibernation); }, 30s)) << run.Out() << folder.VynLog();
    EXPECT_TRUE(folder.VynLogHas("does exist and the name(sleep) does NOT MATCH the agent name")) << folder.VynLog();
    EXPECT_EQ(folder.LockFile(), line);
    (*holder)->Kill();
  }
  {
    SCOPED_TRACE("parent is lumidrift");
    Endpoint endpoint;
    AgentFolder folder;
    folder.Configure(endpoint.BaseUrl(), endpoint.BaseUrl());
    folder.FastAsAgent();
    fs::copy_file("/bin/sh", folder.Path() / "lumidrift");
    auto daemon = platform::ChildProcess::Start(platform::ChildSpec{
        .argv = {(folder.Path() / "lumidrift").string(), "-c", "/bin/sleep 60 & echo $! > sleep.pid; wait"},
        .working_dir = folder.Path().string()});
    ASSERT_TRUE(daemon) << daemon.error().message;
    std::string line;
    ASSERT_TRUE(WaitFor([&] {
      line = ReadFile(folder.Path() / "sleep.pid");
      return line.ends_with("\n");
    }, 30s));
    folder.Write("vynAgent.pid", line);
    AgentProcess run(folder, "agent");
    EXPECT_EQ(run.WaitExit(30s), 2) << run.Out() << folder.VynLog();
    EXPECT_NE(run.Out().find("Locked by other process"), std::string::npos) << run.Out();
    EXPECT_TRUE(folder.VynLogHas("Agent's parent(daemon - " + std::to_string((*daemon)->pid()) + ") process is running"))
        << folder.VynLog();
    EXPECT_FALSE(folder.VynLogHas(kHibernation));
    EXPECT_EQ(folder.LockFile(), line);
    (*daemon)->Kill();
  }
}

// Without conf_vyn.json an agent never finishes starting, but its signal task runs. SIGTERM
// ends it with status 0 within the report's time-out (10 s in both builds), the report logged
// as failed; SIGTSTP ends it at once.
TEST(AgentProcess, SignalsEndAnAgentWithoutMonitoringConfiguration) {
  const struct {
    int sig;
    const char* log;
  } cases[] = {
      {SIGTERM, "Failed to send agent signal heartbeat."},
      {SIGTSTP, "Agent will stop by SigUserStop. Bye"},
  };
  struct Run {
    Endpoint endpoint;
    AgentFolder folder;
    std::unique_ptr<AgentProcess> agent;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto run = std::make_unique<Run>();
    run->folder.Configure(run->endpoint.BaseUrl(), run->endpoint.BaseUrl());
    fs::remove(run->folder.Path() / "conf_vyn.json");
    run->agent = std::make_unique<AgentProcess>(run->folder, "agent-fast");
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].log);
    Run& run = *runs[i];
    ASSERT_TRUE(WaitFor(
        [&] {
          return run.folder.VynLogHas("Begin to handle os signal.") &&
                 run.folder.VynLogHas("Open vyn configuration file error: ");
        },
        90s))
        << run.folder.VynLog();
    const auto signaled = std::chrono::steady_clock::now();
    run.agent->Signal(cases[i].sig);
    EXPECT_EQ(run.agent->WaitExit(60s), 0) << run.folder.VynLog();
    EXPECT_LT(std::chrono::steady_clock::now() - signaled, 25s);
    EXPECT_TRUE(run.folder.VynLogHas(cases[i].log)) << run.folder.VynLog();
    EXPECT_EQ(run.agent->Out().find("Agent starts successfully."), std::string::npos);
    EXPECT_EQ(run.endpoint.CountTo(kStatusPath), 0u);
  }
  EXPECT_TRUE(runs[0]->folder.VynLogHas("Agent is upgrading at: "));
}

}  // namespace
}  // namespace agent::app
