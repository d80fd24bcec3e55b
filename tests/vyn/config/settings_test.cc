#include "vyn/config/settings.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_endpoint.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vyn/service/fake_processes.h"

namespace agent::vyn::config {
namespace {

using namespace std::chrono_literals;
using testing::FakeProcesses;
using agent::testing::TempDir;

constexpr platform::Pid kRunning = 100;
constexpr platform::Pid kGone = 200;
constexpr platform::Pid kUncheckable = 300;

// A store loaded from a file with one enabled process and one specified text.
struct Rig {
  Rig() {
    dir.Write(kConfigFileName, R"({"Endpoint":"http://127.0.0.1:1","enable_processes":[{"name":"old","pid":1}],)"
                               R"("specified_procs":["old"]})");
    store.InitConfig();
    processes.Set(kRunning, FakeProcesses::State::kRunning);
    processes.Set(kUncheckable, FakeProcesses::State::kCheckFails);
  }
  TempDir dir;
  runtime::SystemClock clock;
  runtime::SystemFiles files;
  ConfigStore store{dir.Path(), clock, files, 10ms};
  FakeProcesses processes;
};

TEST(ApplySettings, StepsApplyInOrderAndALaterFailureKeepsEarlierOnes) {
  const std::vector<HbProcess> kOld{{.Pname = "old", .Pid = 1}};
  const std::vector<std::string> kOldSpecified{"old"};
  const struct {
    const char* name;
    std::string text;
    SettingsStep step;
    bool enable;
    std::vector<HbProcess> enabled;
    std::vector<std::string> specified;
    model::ChProcessList vanished;  // empty: nothing reported
    const char* log;                // expected error line, "" for none
  } cases[] = {
      {"everything applied",
       R"({"enable":false,"enable_processes":"[{\"name\":\"p\",\"pid\":100}]","specified_procs":["java","nginx"]})",
       SettingsStep::kDone, false, {{.Pname = "p", .Pid = 100}}, {"java", "nginx"}, {}, ""},
      {"one of two processes has exited",
       R"({"enable":true,"enable_processes":"[{\"name\":\"p\",\"pid\":100},{\"name\":\"gone\",\"pid\":200}]",)"
       R"("specified_procs":[]})",
       SettingsStep::kDone, true, {{.Pname = "p", .Pid = 100}}, {},
       {{.Pid = kGone, .Pname = "gone", .Status = false, .Cmdline = "", .CreateTime = 0}}, ""},
      {"empty lists clear both",
       R"({"enable":true,"enable_processes":"[]","specified_procs":[]})", SettingsStep::kDone, true, {}, {}, {}, ""},
      {"existence check fails: entry dropped",
       R"({"enable":true,"enable_processes":"[{\"name\":\"u\",\"pid\":300}]","specified_procs":["x"]})",
       SettingsStep::kDone, true, {}, {"x"}, {}, "Failed to check process exist, error is "},
      {"enable_processes as an array: enable already applied",
       R"({"enable":false,"enable_processes":[{"name":"p","pid":100}],"specified_procs":["x"]})",
       SettingsStep::kEnableProcesses, false, kOld, kOldSpecified, {},
       "to get enable_processes, error is "},
      {"enable_processes missing", R"({"enable":false})", SettingsStep::kEnableProcesses, false, kOld, kOldSpecified,
       {}, "to get enable_processes, error is "},
      {"inner text is not a process list",
       R"({"enable":false,"enable_processes":"[{\"name\":1}]","specified_procs":["x"]})", SettingsStep::kProcessList,
       false, kOld, kOldSpecified, {}, "Failed to unmarshal enable process list, error is "},
      {"specified_procs missing: enabled list already replaced",
       R"({"enable":true,"enable_processes":"[{\"name\":\"p\",\"pid\":100}]"})", SettingsStep::kSpecifiedProcs,
       true, {{.Pname = "p", .Pid = 100}}, kOldSpecified, {}, "to get specified_procs, error is "},
      {"specified_procs as a string",
       R"({"enable":true,"enable_processes":"[]","specified_procs":"[\"x\"]"})", SettingsStep::kSpecifiedList, true,
       {}, kOldSpecified, {}, "Failed to unmarshal specified process list, error is "},
      {"empty text changes nothing", "", SettingsStep::kEnable, true, kOld, kOldSpecified, {},
       "to get enable, error is "},
      {"enable missing", R"({"enable_processes":"[]","specified_procs":[]})", SettingsStep::kEnable, true, kOld,
       kOldSpecified, {}, "to get enable, error is "},
      {"enable as a text", R"({"enable":"false","enable_processes":"[]","specified_procs":[]})",
       SettingsStep::kEnable, true, kOld, kOldSpecified, {}, "to get enable, error is "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    agent::testing::LogCapture logs;
    std::vector<model::ChProcessList> reported;
    const auto step =
        ApplySettings(c.text, rig.store, rig.processes, [&](model::ChProcessList l) { reported.push_back(l); });
    EXPECT_EQ(step, c.step);
    const auto config = rig.store.GetConfig();
    EXPECT_EQ(config->Enable, c.enable);
    EXPECT_EQ(config->EnableProcessList, c.enabled);
    EXPECT_EQ(config->SpecifiedProcList, c.specified);
    if (c.vanished.empty()) {
      EXPECT_TRUE(reported.empty());
    } else {
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0], c.vanished);
    }
    EXPECT_TRUE(logs.Contains(spdlog::level::debug, "Vyn config is " + c.text));
    if (*c.log) {
      EXPECT_TRUE(logs.Contains(spdlog::level::err, c.log)) << logs.Dump();
    } else {
      EXPECT_EQ(logs.Count(spdlog::level::err, ""), 0u) << logs.Dump();
    }
  }
}

TEST(UpdateConfig, AppliesQueuedTextsQueuesVanishedProcessesAndSurvivesReloads) {
  Rig rig;
  runtime::Channel<std::string> texts(20);
  runtime::Channel<model::ChProcessList> process_info(10);
  std::jthread task([&](std::stop_token st) { updateConfig(st, texts, rig.store, rig.processes, process_info); });

  texts.Send(R"({"enable":false,"enable_processes":"[{\"name\":\"p\",\"pid\":100},{\"name\":\"gone\",\"pid\":200}]",)"
             R"("specified_procs":["java"]})");
  auto vanished = process_info.ReceiveFor(rig.clock, 20s);
  ASSERT_TRUE(vanished);
  ASSERT_EQ(vanished->size(), 1u);
  EXPECT_EQ((*vanished)[0].Pid, kGone);
  EXPECT_FALSE((*vanished)[0].Status);
  ASSERT_TRUE(agent::testing::WaitFor(
      [&] { return rig.store.GetConfig()->SpecifiedProcList == std::vector<std::string>{"java"}; }));

  // A heartbeat reload keeps what the last text set.
  rig.dir.Write(kConfigFileName, R"({"Endpoint":"http://127.0.0.1:5","enable_processes":[],"specified_procs":[]})");
  rig.store.ReloadConfig();
  const auto config = rig.store.GetConfig();
  EXPECT_EQ(config->Endpoint, "http://127.0.0.1:5");
  EXPECT_FALSE(config->Enable);
  EXPECT_EQ(config->EnableProcessList, (std::vector<HbProcess>{{.Pname = "p", .Pid = 100}}));
  EXPECT_EQ(config->SpecifiedProcList, std::vector<std::string>{"java"});

  texts.Send(R"({"enable":true,"enable_processes":"[]","specified_procs":[]})");
  ASSERT_TRUE(agent::testing::WaitFor([&] { return rig.store.GetConfig()->Enable; }));
  EXPECT_EQ(process_info.Size(), 0u);
  task.request_stop();
  task.join();
}

}  // namespace
}  // namespace agent::vyn::config
