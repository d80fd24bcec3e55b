// Runs the built agent and agent-fast as a user would, on every build: a copy in a fresh folder
// with its configuration files, every address on a fake endpoint on loopback. Signals and the
// other POSIX-only runs are in agent_process_test.cc.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/agent_folder.h"
#include "core/circuitbreaker/trip_records.h"
#include "platform/child_process.h"

namespace agent::app {
namespace {

using namespace std::chrono_literals;
using agent::testing::WaitFor;

const bool kWindows = platform::OsName() == "windows";
// The fuse's exit status -1: Linux keeps its low 8 bits, Windows all 32.
const int kFuseStatus = kWindows ? -1 : 255;

// One run of an executable; its standard output and standard error are there once it has ended.
class AgentRun {
 public:
  // Started in `working_dir`, by default the folder itself.
  AgentRun(const AgentFolder& folder, const std::string& program, std::vector<std::string> args = {},
           std::optional<fs::path> working_dir = std::nullopt) {
    platform::ChildSpec launch;
    launch.argv = {platform::Utf8FromPath(folder.Path() / ExeName(program))};
    for (auto& a : args) launch.argv.push_back(std::move(a));
    launch.working_dir = platform::Utf8FromPath(working_dir.value_or(folder.Path()));
    launch.output_limit = 1 << 20;
    auto started = platform::ChildProcess::Start(launch);
    if (!started) {
      ADD_FAILURE() << "start " << launch.argv[0] << ": " << started.error().message;
      return;
    }
    child_ = std::move(*started);
  }
  ~AgentRun() {
    if (child_ && !result_) {
      (void)child_->Kill();
      child_->Wait();
    }
  }

  platform::Pid Pid() const { return child_ ? child_->pid() : 0; }
  // Standard output, then standard error; empty until the run has ended.
  std::string Out() const { return result_ ? result_->stdout_text + result_->stderr_text : ""; }
  std::string StandardOutput() const { return result_ ? result_->stdout_text : ""; }
  bool Exited() { return WaitExitStatus(0ms).has_value(); }
  // The exit status, or nothing when the process has not ended within `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    auto status = WaitExitStatus(timeout);
    if (!status || !status->exited) return std::nullopt;
    return status->code;
  }
  void Kill() {
    if (child_) (void)child_->Kill();
  }

 private:
  std::optional<platform::ExitStatus> WaitExitStatus(std::chrono::milliseconds timeout) {
    if (!child_) return std::nullopt;
    if (!result_) result_ = child_->Wait(timeout);
    if (!result_) return std::nullopt;
    return result_->status;
  }

  std::unique_ptr<platform::ChildProcess> child_;
  std::optional<platform::ChildResult> result_;
};

// Started from another folder, from a folder whose name is not ASCII: the agent finds its files
// beside its executable all the same.
TEST(AgentStart, VersionAndUsageFromAnotherFolderLeaveTmpAndLogsBesideTheExecutable) {
  AgentFolder folder("agent-héllo-日本");
  const fs::path elsewhere = fs::temp_directory_path();
  fs::remove(folder.Path() / "logs_config.xml");
  {
    // Without logs_config.xml the failed load is reported on standard output first.
    AgentRun bare(folder, "agent", {"-v"}, elsewhere);
    EXPECT_EQ(bare.WaitExit(60s), 0);
    const std::string out = bare.StandardOutput();
    EXPECT_EQ(out.rfind("Load logs_config.xml failed, error is: ", 0), 0u) << out;
    EXPECT_TRUE(out.ends_with(".\n1.2.2\n")) << out;
    EXPECT_TRUE(fs::is_directory(folder.Path() / ".tmp"));
  }

  folder.Write("logs_config.xml", "<logs><common><![CDATA[\n<logger level=\"info\">\n"
                                  "  <file filename=\"logs/common.log\"/>\n</logger>\n]]></common></logs>\n");
  AgentRun version(folder, "agent", {"-v"}, elsewhere);
  EXPECT_EQ(version.WaitExit(60s), 0);
  EXPECT_EQ(version.StandardOutput(), "1.2.2\n");
  EXPECT_TRUE(fs::exists(folder.Path() / "logs" / "common.log"));
  EXPECT_FALSE(fs::exists(elsewhere / "logs" / "common.log"));

  for (const char* word : {"-V", "help", "?", "--help"}) {
    AgentRun usage(folder, "agent", {word}, elsewhere);
    EXPECT_EQ(usage.WaitExit(60s), 0) << word;
    EXPECT_EQ(usage.StandardOutput().rfind("Usage: agent [OPTION]\n", 0), 0u) << word << usage.Out();
  }
}

TEST(AgentStart, CommandWordsReportOnceAndExitZero) {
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
    AgentRun run(folder, "agent", {c.word});
    EXPECT_EQ(run.WaitExit(60s), 0);
    const std::int64_t after = NowMs();

    const auto hbs = Heartbeats(endpoint);
    ASSERT_EQ(hbs.size(), 1u);
    EXPECT_EQ(hbs[0].Status, c.status);
    EXPECT_EQ(hbs[0].InstanceId, "i-fake-0001");
    // Exact milliseconds, taken during the run.
    EXPECT_GE(hbs[0].TimeStamp, before);
    EXPECT_LE(hbs[0].TimeStamp, after);
    EXPECT_EQ(hbs[0].MetaData.OSName, platform::OsName());
    EXPECT_EQ(hbs[0].MetaData.VYN.Detail, "");
    EXPECT_TRUE(folder.VynLogHas(c.announce)) << folder.VynLog();
    EXPECT_TRUE(folder.VynLogHas(c.log)) << folder.VynLog();
    EXPECT_TRUE(folder.VynLogHas("Success to send agent signal heartbeat.")) << folder.VynLog();
  }
}

TEST(AgentStart, CommandWordsExitZeroWhenNothingListens) {
  for (const char* word : {"stop", "upgrade"}) {
    SCOPED_TRACE(word);
    Endpoint metadata;
    AgentFolder folder;
    folder.Configure(metadata.BaseUrl(), kClosedEndpoint);
    AgentRun run(folder, "agent", {word});
    EXPECT_EQ(run.WaitExit(60s), 0);
    EXPECT_TRUE(folder.VynLogHas("Failed to send agent signal heartbeat.")) << folder.VynLog();
    EXPECT_EQ(metadata.CountTo(kStatusPath), 0u);
  }
}

TEST(AgentStart, CommandWordWaitsForTheGeneralConfiguration) {
  Endpoint endpoint;
  AgentFolder folder;
  folder.Configure(endpoint.BaseUrl(), endpoint.BaseUrl());
  fs::remove(folder.Path() / "conf.json");
  AgentRun run(folder, "agent-fast", {"stop"});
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

// A second agent started beside a running one fails its own start with status 2. Where one
// process can ask another to stop (Linux: SIGTSTP) the running agent ends; Windows has no such
// request, so it runs on. The next start finds a dead holder and takes the lock.
TEST(AgentStart, SecondAgentFailsItsStartWithStatusTwo) {
  Endpoint endpoint;
  AgentFolder folder;
  folder.Configure(endpoint.BaseUrl(), endpoint.BaseUrl());
  folder.FastAsAgent();
  AgentRun first(folder, "agent");
  ASSERT_TRUE(WaitFor([&] { return folder.VynLogHas("This is agent main"); }, 90s)) << folder.VynLog();
  EXPECT_EQ(folder.LockFile(), std::to_string(first.Pid()) + "\n");

  const auto second_started = std::chrono::steady_clock::now();
  AgentRun second(folder, "agent");
  EXPECT_EQ(second.WaitExit(30s), 2) << second.Out() << folder.VynLog();
  // The guard's wait of the fast build (60 s / 60) passes before the fatal stop.
  EXPECT_GE(std::chrono::steady_clock::now() - second_started, 1s);
  EXPECT_NE(second.Out().find("Locked by other process"), std::string::npos) << second.Out();
  const std::string log = folder.VynLog();
  EXPECT_NE(log.find("Agent will sleep one minute after single instance check error.Pid: " +
                     std::to_string(second.Pid())),
            std::string::npos)
      << log;
  if (kWindows) {
    EXPECT_NE(log.find("Cannot kill running agent."), std::string::npos) << log;
    EXPECT_FALSE(first.Exited());
    first.Kill();
    EXPECT_TRUE(first.WaitExit(30s).has_value());
  } else {
    EXPECT_EQ(first.WaitExit(30s), 0) << folder.VynLog();
    EXPECT_NE(log.find("Send SigUserStop signal success, pid:" + std::to_string(first.Pid())), std::string::npos)
        << log;
    EXPECT_NE(folder.VynLog().find("Agent will stop by SigUserStop. Bye"), std::string::npos) << folder.VynLog();
  }
  EXPECT_EQ(CountIn(folder.VynLog(), kHibernation), 1u) << "the second agent never got past the guard";
  const auto hbs = Heartbeats(endpoint);
  EXPECT_EQ(CountStatus(hbs, "running"), hbs.size()) << "the stop sends no report";

  AgentRun third(folder, "agent");
  EXPECT_TRUE(WaitFor([&] { return folder.LockFile() == std::to_string(third.Pid()) + "\n"; }, 30s, 100ms))
      << folder.LockFile();
  EXPECT_TRUE(WaitFor([&] { return CountIn(folder.VynLog(), kHibernation) == 2; }, 30s)) << folder.VynLog();
}

TEST(AgentStart, StaleLockFilesAreReplaced) {
  for (const char* before : {"2147483647\n", "garbage"}) {
    SCOPED_TRACE(before);
    Endpoint endpoint;
    AgentFolder folder;
    folder.Configure(endpoint.BaseUrl(), endpoint.BaseUrl());
    folder.FastAsAgent();
    folder.Write("vynAgent.pid", before);
    AgentRun run(folder, "agent");
    EXPECT_TRUE(WaitFor([&] { return folder.VynLogHas(kHibernation); }, 30s)) << folder.VynLog();
    EXPECT_EQ(folder.LockFile(), std::to_string(run.Pid()) + "\n");
  }
}

// The fuse ends an agent whose resident memory reaches the second-stage threshold at its first
// check (exit status -1); three ends inside the trip window make the next start back off.
TEST(AgentStart, FuseEndsTheAgentAndTheNextStartBacksOff) {
  Endpoint endpoint;
  AgentFolder folder;
  folder.Configure(endpoint.BaseUrl(), endpoint.BaseUrl());
  folder.WriteGeneral(endpoint.BaseUrl(), 1000);
  folder.FastAsAgent();
  {
    AgentRun run(folder, "agent");
    EXPECT_EQ(run.WaitExit(90s), kFuseStatus) << run.Out() << folder.VynLog();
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
  AgentRun next(folder, "agent");
  ASSERT_TRUE(WaitFor([&] { return folder.VynLogHas("Agent will sleep for 20 seconds due to fuse protection."); }, 30s))
      << folder.VynLog();
  EXPECT_TRUE(folder.VynLogHas("Record count(3) exceeds or equals to the SleepCheckCount(3)")) << folder.VynLog();
  EXPECT_TRUE(folder.VynLogHas("Delete circuit breaker file(" +
                               platform::Utf8FromPath(folder.Path() / "vynAgentCircuitBreaker") + ") successfully."))
      << folder.VynLog();
  EXPECT_FALSE(fs::exists(folder.Path() / "vynAgentCircuitBreaker"));
  ASSERT_TRUE(WaitFor([&] { return CountIn(folder.VynLog(), kHibernation) == 2; }, 90s)) << folder.VynLog();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 20s) << "the back-off of the fast build is 1200 s / 60";
}

// Without conf_assistant.json the assistant reports to the monitoring endpoint.
TEST(AgentStart, AssistantWithoutItsFileUsesTheMonitoringEndpoint) {
  Endpoint endpoint;
  AgentFolder folder;
  folder.Configure(endpoint.BaseUrl(), endpoint.BaseUrl());
  fs::remove(folder.Path() / "conf_assistant.json");
  AgentRun agent(folder, "agent-fast");
  ASSERT_TRUE(WaitFor([&] { return folder.VynLogHas("This is agent main"); }, 90s)) << folder.VynLog();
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
