// The agent's own wiring in-process, against a fake endpoint on loopback, with short timings.
#include "app/wiring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assistant/assistant.h"
#include "assistant/config/assistant_config.h"
#include "vyn/config/vyn_config.h"
#include "support/fake_endpoint.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::app {
namespace {

// The agent built by the wiring runs on the system's clock, its periods in milliseconds, and
// starts programs and reads files through the system.
runtime::SystemClock clock;
runtime::SystemLauncher launcher;
runtime::SystemFiles files;

using namespace std::chrono_literals;
using agent::testing::FakeMetadata;
using agent::testing::LogCapture;
using agent::testing::TempDir;
using agent::testing::WaitFor;

runtime::Timings ShortTimings() {
  runtime::Timings t = runtime::Timings::Scaled(1000);
  t.http = {.connect_timeout = 500ms, .total_timeout = 500ms};
  return t;
}

// A program directory whose conf.json points the metadata service at `endpoint`.
struct Folder {
  explicit Folder(const FakeMetadata& endpoint) {
    dir.Write("conf.json", R"({"InstanceId":"i-conf","ProjectId":"p-conf","AccessKey":"AK","SecretKey":"SK",)"
                           R"("MetadataEndpoint":")" +
                               endpoint.BaseUrl() + R"("})");
  }
  void WriteVyn(const std::string& endpoint) const {
    dir.Write("conf_vyn.json", R"({"Endpoint":")" + endpoint + R"("})");
  }
  TempDir dir{"wiring"};
  TempDir tmp{"wiring_tmp"};
};

struct Exits {
  std::mutex mutex;
  std::vector<int> codes;
  std::vector<int> Codes() {
    std::lock_guard lock(mutex);
    return codes;
  }
};

TEST(Wiring, ReportEndsWithinItsTimeOutWhileTheMonitoringConfigurationIsMissing) {
  LogCapture logs;
  FakeMetadata endpoint;
  endpoint.AddCredential("TMPACCESS", "TMPSECRET");
  Folder folder(endpoint);
  const auto timings = ShortTimings();
  auto exits = std::make_shared<Exits>();
  runtime::SystemThreads threads;
  Wiring wiring(clock, threads, launcher, files, timings, folder.dir.Path(), folder.tmp.Path(), [exits](int code) {
    std::lock_guard lock(exits->mutex);
    exits->codes.push_back(code);
  });

  std::atomic<bool> done{false};
  const auto started = std::chrono::steady_clock::now();
  std::jthread report([&] {
    wiring.ReportAndExit(core::manager::SIG_UPGRADE);
    done = true;
  });
  const bool ended = WaitFor([&] { return done.load(); }, 20s);
  const auto took = std::chrono::steady_clock::now() - started;
  if (!ended) folder.WriteVyn(endpoint.BaseUrl());  // lets a report that waits for ever go on
  report.join();

  ASSERT_TRUE(ended) << logs.Dump();
  EXPECT_GE(took, timings.http.total_timeout);
  EXPECT_EQ(exits->Codes(), std::vector<int>{0});
  EXPECT_TRUE(logs.Contains("Agent is upgrading at: "));
  EXPECT_EQ(logs.Count(spdlog::level::err, "Failed to send agent signal heartbeat."), 1u) << logs.Dump();
  EXPECT_TRUE(logs.Contains(spdlog::level::err, "Open vyn configuration file error: "));
  EXPECT_EQ(endpoint.CountTo("/V1.0/p-fake-0001/agent-status"), 0u);
}

// The service map walks "assistant" before "vynService", so the assistant's fallback must wait
// for the monitoring configuration rather than read whatever is there.
TEST(Wiring, AssistantWithoutItsFileUsesTheMonitoringEndpoint) {
  LogCapture logs;
  FakeMetadata endpoint;
  endpoint.AddCredential("TMPACCESS", "TMPSECRET");
  Folder folder(endpoint);
  folder.WriteVyn(endpoint.BaseUrl());
  runtime::SystemThreads threads;
  Wiring wiring(clock, threads, launcher, files, ShortTimings(), folder.dir.Path(), folder.tmp.Path(), [](int) {});
  wiring.Config().InitConfig();
  auto& manager = wiring.Manager();
  manager.RegisterService();
  manager.InitService();
  auto* assistant = dynamic_cast<assistant::Assistant*>(manager.Services().at(core::manager::kAssistantName).get());
  ASSERT_NE(assistant, nullptr);
  EXPECT_EQ(assistant->Config().GetConfig()->Endpoint, endpoint.BaseUrl());

  manager.HeartBeat();
  manager.StartService();
  const std::string path = "/V1.0/p-fake-0001/heartbeat";
  ASSERT_TRUE(WaitFor([&] { return endpoint.CountTo(path) >= 1; }, 20s)) << logs.Dump();
  const auto request = endpoint.RequestsTo(path).front();
  EXPECT_TRUE(request.is_signed && request.signature_valid) << request.signature_error;
}

// The configuration the package ships: both endpoints empty until the operator sets them. The
// agent says what is missing and sends nothing but the metadata reads, however long it runs.
TEST(Wiring, EmptyEndpointsAreLoggedAndNothingIsSent) {
  LogCapture logs;
  FakeMetadata endpoint;
  endpoint.AddCredential("TMPACCESS", "TMPSECRET");
  Folder folder(endpoint);
  folder.WriteVyn("");
  folder.dir.Write("conf_assistant.json", R"({"Endpoint":""})");
  runtime::SystemThreads threads;
  Wiring wiring(clock, threads, launcher, files, ShortTimings(), folder.dir.Path(), folder.tmp.Path(), [](int) {});
  wiring.StartAgent();

  // Several heartbeat periods, configuration reloads, metric windows and assistant heartbeats.
  ASSERT_TRUE(WaitFor(
      [&] {
        return logs.Count(spdlog::level::warn, vyn::config::kNoEndpointWarning) >= 4 &&
               logs.Count("Heartbeat is not sent: the monitoring endpoint is not set") >= 3 &&
               logs.Count("Heartbeat is not sent: the assistant endpoint is not set") >= 3 &&
               logs.Count("Nothing is posted to /metric-data: the monitoring endpoint is not set") >= 2;
      },
      30s))
      << logs.Dump();
  EXPECT_EQ(logs.Count(spdlog::level::warn, assistant::config::kNoEndpointWarning), 1u);
  for (const auto& request : endpoint.Requests()) {
    EXPECT_TRUE(request.method == "GET" && request.path.starts_with("/openstack/latest/")) << request.path;
  }
  EXPECT_FALSE(logs.Contains(spdlog::level::err, "Failed to send heart beat")) << logs.Dump();
  EXPECT_FALSE(logs.Contains(spdlog::level::err, "request")) << logs.Dump();
}

}  // namespace
}  // namespace agent::app
