// Runs the built agent and agent-fast as a user would: a copy in a fresh folder with its
// configuration files, every address on a fake endpoint on loopback.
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

#include "core/circuitbreaker/trip_records.h"
#include "core/heartbeat/records.h"
#include "core/json/json.h"
#include "platform/child_process.h"
#include "support/fake_endpoint.h"

extern char** environ;

namespace agent::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::heartbeat::HBEntity;
using agent::testing::FakeMetadata;
using agent::testing::RecordedRequest;
using agent::testing::WaitFor;

// The project and instance the fake metadata service reports; they win over conf.json.
constexpr const char* kStatusPath = "/V1.0/p-fake-0001/agent-status";
constexpr const char* kClosedEndpoint = "http://127.0.0.1:1";

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder holding copies of both executables and the configuration files.
class AgentFolder {
 public:
  AgentFolder() {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("agent-process-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* name : {"agent", "agent-fast"}) fs::copy_file(fs::path(AGENT_BINARY_DIR) / name, dir_ / name);
    // Every logger writes at debug level to a file the test reads.
    Write("logs_config.xml", R"(<logs>
  <common><![CDATA[
<logger level="debug">
  <file filename="logs/common.log"/>
</logger>
]]></common>
  <vyn><![CDATA[
<logger level="debug">
  <file filename="logs/vyn.log"/>
</logger>
]]></vyn>
</logs>
)");
  }
  ~AgentFolder() { fs::remove_all(dir_); }

  // conf.json with the metadata service at `metadata`; monitoring and assistant at `endpoint`.
  void Configure(const std::string& metadata, const std::string& endpoint) const {
    WriteGeneral(metadata);
    const std::string service =
        R"({"Enable":true,"Endpoint":")" + endpoint + R"(","EnablePlugin":false,"ExternalService":""})";
    Write("conf_vyn.json", service);
    Write("conf_assistant.json", service);
  }
  // The fuse thresholds lie far above what the agent uses unless `memory_second` is given.
  void WriteGeneral(const std::string& metadata, std::uint64_t memory_second = 8589934592) const {
    Write("conf.json", R"({"InstanceId":"i-conf","ProjectId":"p-conf","AccessKey":"CONFAK","SecretKey":"CONFSK",)"
                       R"("RegionId":"region-1","ClientPort":0,"PortNum":0,)"
                       R"("cpu_first_pct_threshold":400,"memory_first_threshold":4294967296,)"
                       R"("cpu_second_pct_threshold":400,"memory_second_threshold":)" +
                       std::to_string(memory_second) + R"(,"MetadataEndpoint":")" + metadata + R"("})");
  }
  // agent-fast under the product's name, which the single-instance guard goes by.
  void FastAsAgent() const {
    fs::copy_file(fs::path(AGENT_BINARY_DIR) / "agent-fast", dir_ / "agent", fs::copy_options::overwrite_existing);
  }
  void Write(const std::string& name, const std::string& content) const {
    const auto part = dir_ / (name + ".part");
    std::ofstream(part, std::ios::binary | std::ios::trunc) << content;
    fs::rename(part, dir_ / name);
  }
  std::string VynLog() const { return ReadFile(dir_ / "logs" / "vyn.log"); }
  bool VynLogHas(const std::string& text) const { return VynLog().find(text) != std::string::npos; }
  fs::path Path() const { return dir_; }

 private:
  fs::path dir_;
};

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

// The heartbeats the endpoint received, decoded, in order of arrival.
// Heartbeats under any project: while conf.json and the metadata disagree, the project in force
// alternates between the two from one configuration load to the next.
std::vector<RecordedRequest> StatusRequests(FakeMetadata& endpoint) {
  std::vector<RecordedRequest> out;
  for (auto& r : endpoint.Requests()) {
    if (r.path.ends_with("/agent-status")) out.push_back(std::move(r));
  }
  return out;
}

std::vector<HBEntity> Heartbeats(FakeMetadata& endpoint) {
  std::vector<HBEntity> out;
  for (const auto& r : StatusRequests(endpoint)) {
    EXPECT_TRUE(r.is_signed && r.signature_valid) << r.signature_error;
    auto hb = core::json::Decode<HBEntity>(r.body);
    EXPECT_TRUE(hb.has_value()) << r.body;
    if (hb) out.push_back(*hb);
  }
  return out;
}

std::size_t CountStatus(const std::vector<HBEntity>& hbs, const std::string& status) {
  std::size_t n = 0;
  for (const auto& hb : hbs) n += hb.Status == status ? 1 : 0;
  return n;
}

// The metadata service and the monitoring endpoint in one fake; it knows both credentials.
struct Endpoint : FakeMetadata {
  Endpoint() {
    AddCredential("TMPACCESS", "TMPSECRET");
    AddCredential("CONFAK", "CONFSK");
  }
};

TEST(AgentProcess, CommandWordsReportOnceAndExitZero) {
  const struct {
    const char* word;
    const char* status;
    const char* announce;
    const char* log;
  } cases[] = {
      {"stop", "stopped", "Agent will send stop signal", "Shutdown agent at: "},
      {"upgrade", "upgrading", "This will send upgrade signal", "Agent is upgrading at: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Endpoint endpoint;
    AgentFolder folder;
    folder.Configure(endpoint.BaseUrl(), endpoint.BaseUrl());
    const std::int64_t before = NowMs();
    AgentProcess run(folder, "agent", {c.word});
    EXPECT_EQ(run.WaitExit(60s), 0);
    const std::int64_t after = NowMs();

    const auto hbs = Heartbeats(endpoint);
    ASSERT_EQ(hbs.size(), 1u);
    EXPECT_EQ(hbs[0].Status, c.status);
    EXPECT_EQ(hbs[0].InstanceId, "i-fake-0001");
    // Exact milliseconds, taken during the run.
    EXPECT_GE(hbs[0].TimeStamp, before);
    EXPECT_LE(hbs[0].TimeStamp, after);
    EXPECT_EQ(hbs[0].MetaData.OSName, "linux");
    EXPECT_EQ(hbs[0].MetaData.VYN.Detail, "");
    EXPECT_TRUE(folder.VynLogHas(c.announce)) << folder.VynLog();
    EXPECT_TRUE(folder.VynLogHas(c.log)) << folder.VynLog();
    EXPECT_TRUE(folder.VynLogHas("Success to send agent signal heartbeat.")) << folder.VynLog();
  }
}

TEST(AgentProcess, CommandWordsExitZeroWhenNothingListens) {
  for (const char* word : {"stop", "upgrade"}) {
    SCOPED_TRACE(word);
    Endpoint metadata;
    AgentFolder folder;
    folder.Configure(metadata.BaseUrl(), kClosedEndpoint);
    AgentProcess run(folder, "agent", {word});
    EXPECT_EQ(run.WaitExit(60s), 0);
    EXPECT_TRUE(folder.VynLogHas("Failed to send agent signal heartbeat.")) << folder.VynLog();
    EXPECT_EQ(metadata.CountTo(kStatusPath), 0u);
  }
}

TEST(AgentProcess, CommandWordWaitsForTheGeneralConfiguration) {
  Endpoint endpoint;
  AgentFolder folder;
  folder.Configure(endpoint.BaseUrl(), endpoint.BaseUrl());
  fs::remove(folder.Path() / "conf.json");
  AgentProcess run(folder, "agent-fast", {"stop"});
  ASSERT_TRUE(WaitFor([&] { return folder.VynLogHas("Init common config file failed and error is:"); }, 30s))
      << folder.VynLog();
  EXPECT_FALSE(run.Exited());
  EXPECT_EQ(endpoint.CountTo(kStatusPath), 0u);

  folder.WriteGeneral(endpoint.BaseUrl());
  EXPECT_EQ(run.WaitExit(60s), 0);
  const auto hbs = Heartbeats(endpoint);
  ASSERT_EQ(hbs.size(), 1u);
  EXPECT_EQ(hbs[0].Status, "stopped");
}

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

std::string LockFile(const AgentFolder& folder) { return ReadFile(folder.Path() / "vynAgent.pid"); }

std::size_t CountIn(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

constexpr const char* kHibernation = "for hibernation";

// A second agent started beside a running one stops it and fails its own start; the next start
// finds a dead holder and takes the lock.
TEST(AgentProcess, SecondAgentStopsTheRunningOneAndFails) {
  Endpoint endpoint;
  AgentFolder folder;
  folder.Configure(endpoint.BaseUrl(), endpoint.BaseUrl());
  folder.FastAsAgent();
  AgentProcess first(folder, "agent");
  ASSERT_TRUE(first.WaitForOut("Agent starts successfully.", 90s)) << first.Out() << folder.VynLog();
  EXPECT_EQ(LockFile(folder), std::to_string(first.Pid()) + "\n");

  const auto second_started = std::chrono::steady_clock::now();
  AgentProcess second(folder, "agent");
  EXPECT_EQ(first.WaitExit(30s), 0) << folder.VynLog();
  EXPECT_EQ(second.WaitExit(30s), 2) << second.Out() << folder.VynLog();
  // The guard's wait of the fast build (60 s / 60) passes before the fatal stop.
  EXPECT_GE(std::chrono::steady_clock::now() - second_started, 1s);
  EXPECT_NE(second.Out().find("Locked by other process"), std::string::npos) << second.Out();

  const std::string log = folder.VynLog();
  EXPECT_NE(log.find("Send SigUserStop signal success, pid:" + std::to_string(first.Pid())), std::string::npos) << log;
  EXPECT_NE(log.find("Agent will stop by SigUserStop. Bye"), std::string::npos) << log;
  EXPECT_NE(log.find("Agent will sleep one minute after single instance check error.Pid: " +
                     std::to_string(second.Pid())),
            std::string::npos)
      << log;
  EXPECT_EQ(CountIn(log, kHibernation), 1u) << "the second agent never got past the guard";
  const auto hbs = Heartbeats(endpoint);
  EXPECT_EQ(CountStatus(hbs, "running"), hbs.size()) << "the stop signal sends no report";

  AgentProcess third(folder, "agent");
  EXPECT_TRUE(WaitFor([&] { return LockFile(folder) == std::to_string(third.Pid()) + "\n"; }, 30s)) << LockFile(folder);
  EXPECT_TRUE(WaitFor([&] { return CountIn(folder.VynLog(), kHibernation) == 2; }, 30s)) << folder.VynLog();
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

TEST(AgentProcess, StaleLockFilesAreReplaced) {
  for (const char* before : {"2147483647\n", "garbage"}) {
    SCOPED_TRACE(before);
    Endpoint endpoint;
    AgentFolder folder;
    folder.Configure(endpoint.BaseUrl(), endpoint.BaseUrl());
    folder.FastAsAgent();
    folder.Write("vynAgent.pid", before);
    AgentProcess run(folder, "agent");
    EXPECT_TRUE(WaitFor([&] { return folder.VynLogHas(kHibernation); }, 30s)) << run.Out() << folder.VynLog();
    EXPECT_EQ(LockFile(folder), std::to_string(run.Pid()) + "\n");
  }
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
    EXPECT_EQ(LockFile(folder), line);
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
    EXPECT_EQ(LockFile(folder), line);
    (*daemon)->Kill();
  }
}

// The fuse ends an agent whose resident memory reaches the second-stage threshold at its first
// check; three ends inside the trip window make the next start back off.
TEST(AgentProcess, FuseEndsTheAgentAndTheNextStartBacksOff) {
  Endpoint endpoint;
  AgentFolder folder;
  folder.Configure(endpoint.BaseUrl(), endpoint.BaseUrl());
  folder.WriteGeneral(endpoint.BaseUrl(), 1000);
  folder.FastAsAgent();
  {
    AgentProcess run(folder, "agent");
    EXPECT_EQ(run.WaitExit(90s), 255) << run.Out() << folder.VynLog();
    const std::string records = ReadFile(folder.Path() / "vynAgentCircuitBreaker");
    ASSERT_EQ(CountIn(records, "\n"), 1u) << records;
    const auto record = core::json::Decode<core::circuitbreaker::Record>(records);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->TripType, 1u);
    EXPECT_EQ(record->PID, run.Pid());
    EXPECT_EQ(record->CPUPercent, 0) << "the first check has no CPU baseline";
    EXPECT_GT(record->Memory, 1000u);
    const std::string log = folder.VynLog();
    EXPECT_EQ(CountIn(log, "Circuit breaker checks fuse starts"), 1u) << log;
    EXPECT_NE(log.find("Trip(2nd) occurs, cpu percent: 0.000000(threshold: 400.000000), memory: "), std::string::npos)
        << log;
    EXPECT_NE(log.find("Agent will exit due to fuse protection"), std::string::npos) << log;
    // Two more ends of the same kind just now: three inside the window.
    folder.Write("vynAgentCircuitBreaker", records + records + records);
  }

  const auto started = std::chrono::steady_clock::now();
  AgentProcess next(folder, "agent");
  ASSERT_TRUE(WaitFor([&] { return folder.VynLogHas("Agent will sleep for 20 seconds due to fuse protection."); }, 30s))
      << next.Out() << folder.VynLog();
  EXPECT_TRUE(folder.VynLogHas("Record count(3) exceeds or equals to the SleepCheckCount(3)")) << folder.VynLog();
  EXPECT_TRUE(folder.VynLogHas("Delete circuit breaker file(" + (folder.Path() / "vynAgentCircuitBreaker").string() +
                               ") successfully."))
      << folder.VynLog();
  EXPECT_FALSE(fs::exists(folder.Path() / "vynAgentCircuitBreaker"));
  ASSERT_TRUE(WaitFor([&] { return CountIn(folder.VynLog(), kHibernation) == 2; }, 90s)) << folder.VynLog();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 20s) << "the back-off of the fast build is 1200 s / 60";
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

// Without conf_assistant.json the assistant reports to the monitoring endpoint.
TEST(AgentProcess, AssistantWithoutItsFileUsesTheMonitoringEndpoint) {
  Endpoint endpoint;
  AgentFolder folder;
  folder.Configure(endpoint.BaseUrl(), endpoint.BaseUrl());
  fs::remove(folder.Path() / "conf_assistant.json");
  AgentProcess agent(folder, "agent-fast");
  ASSERT_TRUE(agent.WaitForOut("Agent starts successfully.", 90s)) << agent.Out() << folder.VynLog();
  // The assistant's heartbeat period is a second in the fast build.
  constexpr const char* kAssistantPath = "/V1.0/p-fake-0001/heartbeat";
  ASSERT_TRUE(WaitFor([&] { return endpoint.CountTo(kAssistantPath) >= 2; }, 30s)) << folder.VynLog();
  for (const auto& r : endpoint.RequestsTo(kAssistantPath)) {
    EXPECT_TRUE(r.is_signed && r.signature_valid) << r.signature_error;
    EXPECT_EQ(r.method, "POST");
  }
}

}  // namespace
}  // namespace agent::app
