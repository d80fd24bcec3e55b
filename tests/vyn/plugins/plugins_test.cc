#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/json/json.h"
#include "platform/build_info.h"
#include "platform/host.h"
#include "platform/processes.h"
#include "support/endpoint_rig.h"
#include "support/log_capture.h"
#include "support/test_launcher.h"
#include "support/system.h"
#include "vyn/model/naming.h"
#include "vyn/plugins/forwarding.h"
#include "vyn/plugins/run.h"
#include "vyn/plugins/scheduler.h"
#include "vyn/service/service.h"

namespace agent::vyn::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testing::LogCapture;
using agent::testing::WaitFor;
using nlohmann::json;

// One configured second: a crontime of 60 is a period of 600 ms.
constexpr runtime::Duration kUnit = 10ms;

// Plugins are the system's own scripts: POSIX shell scripts on Linux, batch files run by cmd.exe
// on Windows. A body of each kind, and what differs in what they print.
const bool kWindows = platform::OsName() == "windows";
struct Body {
  const char* sh;
  const char* cmd;
  const char* Get() const { return kWindows ? cmd : sh; }
};
const std::string kLineEnd = kWindows ? "\r\n" : "\n";
const std::string kScriptSuffix = kWindows ? ".cmd" : ".sh";

// A path in the form the system's shell takes in a redirection.
std::string Native(std::string path) {
  if (kWindows) std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string Entry(const std::string& path, const std::string& type, int64_t crontime = 60, int64_t max = 5) {
  return json{{"path", path}, {"crontime", crontime}, {"type", type}, {"max_timeout_proc_num", max}}.dump();
}

std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    out.push_back(line);
  }
  return out;
}

platform::Pid PidOf(std::string_view text) {
  platform::Pid pid = 0;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

// A process that is gone for good (reaped), not waiting as a zombie.
bool Reaped(platform::Pid pid) {
  return kWindows ? !platform::ProcessAlive(pid) : !fs::exists("/proc/" + std::to_string(pid));
}

// The pid in the first line of `text` that follows `marker`.
platform::Pid PidAfter(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  return at == std::string::npos ? 0 : PidOf(std::string_view(text).substr(at + marker.size()));
}

// A monitoring service with plugins on the fake endpoint: the program directory is "bin", the
// plugin list and scripts live in "plugins" beside it.
struct PluginRig {
  explicit PluginRig(const std::string& vyn_fields = R"("EnablePlugin":true)")
      : rig(agent::testing::MonitoringEndpoint()) {
    fs::create_directories(rig.dir.Fs() / "bin");
    fs::create_directories(rig.dir.Fs() / "plugins");
    rig.dir.Write(config::kConfigFileName, "{\"Endpoint\":\"" + rig.endpoint.BaseUrl() + "\"," + vyn_fields + "}");
  }
  ~PluginRig() { service.reset(); }

  std::string Bin() const { return rig.dir.Path() + "/bin"; }
  std::string PluginPath(const std::string& name) const { return rig.dir.Path() + "/plugins/" + name; }

  // Every script is written before anything starts, so no start finds one still open for writing.
  // `name` gets the suffix of the system's scripts.
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string file = name + kScriptSuffix;
    if (kWindows) {
      rig.dir.Write("plugins/" + file, "@echo off\r\n" + body + "\r\n");
    } else {
      rig.dir.Write("plugins/" + file, "#!/bin/sh\n" + body + "\n");
      fs::permissions(PluginPath(file), fs::perms::owner_all);
    }
    return PluginPath(file);
  }
  std::string Script(const std::string& name, const Body& body) const { return Script(name, std::string(body.Get())); }
  void List(const std::vector<std::string>& entries) const {
    std::string text = "{\"plugins\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
    rig.dir.Write("plugins/conf.json", text + "]}");
  }

  PluginDeps Deps() {
    return PluginDeps{.general_config = *rig.store,
                      .vyn_config = vyn_config,
                      .plugin_config = plugin_config,
                      .transport = rig.Http(),
                      .work_dir = Bin(),
                      .clock = rig.clock,
                      .threads = rig.threads,
                      .launcher = launcher,
                      .timings = {.unit = kUnit}};
  }

  void Start() {
    service = std::make_unique<service::Service>(service::ServiceDeps{.general_config = *rig.store,
                                                                      .vyn_config = vyn_config,
                                                                      .transport = rig.Http(),
                                                                      .channels = channels,
                                                                      .processes = *processes,
                                                                      .collectors = std::make_shared<service::CollectorSet>(),
                                                                      .clock = rig.clock,
                                                                      .threads = rig.threads,
                                                                      .timings = {},
                                                                      .extensions = PluginExtensions(Deps())});
    service->Init();
    service->Start();
  }

  std::vector<agent::testing::RecordedRequest> Posts(const std::string& path) const {
    return rig.endpoint.RequestsTo(rig.Path(path));
  }

  agent::testing::EndpointRig rig;
  // Starts through the system unless a test makes it refuse.
  agent::testing::TestLauncher launcher;
  config::ConfigStore vyn_config{rig.dir.Path(), rig.clock, rig.files, 10ms};
  config::PluginConfigStore plugin_config{Bin(), rig.files};
  core::heartbeat::Channels channels;
  std::unique_ptr<platform::Processes> processes = platform::NewProcesses(rig.threads);
  std::unique_ptr<service::Service> service;
};

TEST(Plugins, EachResultIsPostedOnceInTheFormOfItsKind) {
  PluginRig p;
  LogCapture logs;
  p.List({
      Entry(p.Script("metrics", Body{R"sh(cat; echo noise >&2
echo '{"collect_time":1700000000123,"data":[{"metric_name":"plugin_a","metric_value":1.234,'\
'"metric_prefix":"'"$VYN_EVN_INSTANCE_ID"'","custom_proc_name":"'"$(pwd -P)"'"},'\
'{"metric_name":"plugin.b","metric_value":2}]}')sh",
                                     // The folder with its backslashes doubled, as JSON writes them.
                                     "set /p line=\r\necho noise 1>&2\r\n"
                                     R"cmd(echo {"collect_time":1700000000123,"data":[{"metric_name":"plugin_a",)cmd"
                                     R"cmd("metric_value":1.234,"metric_prefix":"%VYN_EVN_INSTANCE_ID%",)cmd"
                                     R"cmd("custom_proc_name":"%CD:\=\\%"},{"metric_name":"plugin.b","metric_value":2}]})cmd"}),
            "Agent"),
      Entry(p.Script("events", Body{R"sh(echo '[{"event_name":"disk full","time":1700000000000,"Extra":1,'\
'"detail":{"resource_name":"vda","event_state":"alarm","event_level":"major","event_user":"root"}},'\
'{"EVENT_NAME":"restart","event_source":"plugin","time":1700000000500,"detail":{"content":"a < b"}}]')sh",
                                    R"cmd(echo [{"event_name":"disk full","time":1700000000000,"Extra":1,)cmd"
                                    R"cmd("detail":{"resource_name":"vda","event_state":"alarm","event_level":"major",)cmd"
                                    R"cmd("event_user":"root"}},{"EVENT_NAME":"restart","event_source":"plugin",)cmd"
                                    R"cmd("time":1700000000500,"detail":{"content":"a < b"}}])cmd"}),
            "Event"),
      Entry(p.Script("series", Body{R"sh(echo '[{"metric":{"namespace":"CUSTOM.NS","dimensions":'\
'[{"name":"instance_id","value":"i-1"}],"metric_name":"queue_depth"},"ttl":600,'\
'"collect_time":1700000000000,"value":7.25,"unit":"Count","junk":true}]')sh",
                                    R"cmd(echo [{"metric":{"namespace":"CUSTOM.NS","dimensions":)cmd"
                                    R"cmd([{"name":"instance_id","value":"i-1"}],"metric_name":"queue_depth"},"ttl":600,)cmd"
                                    R"cmd("collect_time":1700000000000,"value":7.25,"unit":"Count","junk":true}])cmd"}),
            "Custom Monitor"),
  });
  p.Start();
  ASSERT_TRUE(WaitFor([&] { return p.Posts("/metric-data").size() >= 2 && !p.Posts("/events").empty(); }))
      << logs.Dump();
  p.service.reset();

  const std::string custom_body =
      R"([{"metric":{"namespace":"CUSTOM.NS","dimensions":[{"name":"instance_id","value":"i-1"}],)"
      R"("metric_name":"queue_depth"},"ttl":600,"collect_time":1700000000000,"value":7.25,"unit":"Count"}])";
  // The folder the plugin ran in, as the system's shell names it.
  const std::string bin = kWindows ? Native(p.Bin()) : fs::canonical(p.Bin()).string();
  std::size_t default_posts = 0;
  for (const auto& post : p.Posts("/metric-data")) {
    EXPECT_TRUE(post.signature_valid) << post.signature_error;
    if (post.body == custom_body) continue;
    // One post per run, each holding that run's two series.
    ++default_posts;
    const json records = json::parse(post.body);
    ASSERT_EQ(records.size(), 2u) << post.body;
    const std::string prefix = agent::testing::kInstanceId;
    EXPECT_EQ(records[0]["metric"]["metric_name"], model::generateHashID(prefix + "plugin_a"));
    EXPECT_EQ(records[0]["metric"]["extra_info"],
              (json{{"origin_metric_name", "plugin_a"}, {"metric_prefix", prefix}, {"custom_proc_name", bin}}));
    EXPECT_EQ(records[0]["value"], 1.23);
    EXPECT_EQ(records[1]["metric"]["metric_name"], model::generateHashID("plugin.b"));
    EXPECT_EQ(records[1]["value"], 2);
    for (const auto& r : records) {
      EXPECT_EQ(r["ttl"], 172800);
      EXPECT_EQ(r["collect_time"], 1700000000123);
      EXPECT_EQ(r["metric"]["dimensions"][0]["value"], agent::testing::kInstanceId);
    }
  }
  EXPECT_GE(default_posts, 1u);
  for (const auto& post : p.Posts("/events")) {
    EXPECT_EQ(post.body,
              R"([{"event_name":"disk full","time":1700000000000,"detail":{"resource_name":"vda","event_state":"alarm",)"
              R"("event_level":"major","event_user":"root"}},{"event_name":"restart","event_source":"plugin",)"
              R"("time":1700000000500,"detail":{"content":"a \u003c b","resource_name":"","event_state":"",)"
              R"("event_level":"","event_user":""}}])");
  }
  EXPECT_EQ(logs.Count(spdlog::level::debug, "Plugin is default type, info is {"), 1u);
  EXPECT_EQ(logs.Count(spdlog::level::debug, "Plugin type is event, info is {"), 1u);
  EXPECT_EQ(logs.Count(spdlog::level::debug, "Plugin type is custom monitor, info is {"), 1u);
  EXPECT_FALSE(logs.Contains("Event plugin config is empty."));
}

TEST(Plugins, OnlyTheFirstTwoOfAKindRunAndMissingProgramsAreReportedEveryPeriod) {
  PluginRig p;
  LogCapture logs;
  const std::string runs = p.rig.dir.Path() + "/runs";
  const auto marker = [&](const std::string& name) {
    return p.Script(name, kWindows ? ">>\"" + Native(runs) + "\" echo " + name : "echo " + name + " >> " + runs);
  };
  p.List({Entry(marker("one"), ""), Entry(marker("two"), "Agent"), Entry(marker("three"), "Agent"),
          Entry(marker("lower"), "custom monitor"), Entry("/no/such/plugin", "Custom Monitor")});
  p.Start();
  const auto count = [&](const std::string& name) {
    const auto lines = Lines(runs);
    return std::count(lines.begin(), lines.end(), name);
  };
  ASSERT_TRUE(WaitFor([&] {
    return count("one") >= 2 && count("two") >= 2 && logs.Count("Custom monitor plugin not exist: /no/such/plugin") >= 2;
  })) << logs.Dump();
  p.service.reset();
  EXPECT_EQ(count("three"), 0);
  EXPECT_EQ(count("lower"), 0);
  EXPECT_EQ(logs.Count(spdlog::level::debug, "Plugin is default type, info is {"), 2u);
  EXPECT_FALSE(logs.Contains("Plugin is default type, info is {" + p.PluginPath("three")));
  EXPECT_FALSE(logs.Contains("Custom monitor plugin execute cmd"));
  EXPECT_EQ(logs.Count(spdlog::level::info, "Event plugin config is empty."), 1u);
  // Empty outputs: the default kind posts an empty record each time.
  for (const auto& post : p.Posts("/metric-data")) EXPECT_EQ(post.body, "null");
}

// Plugins of every kind are started through the launcher of the plugin deps: a start that it
// refuses is logged with the kind's start error at each period, and nothing is forwarded.
TEST(Plugins, AStartTheLauncherRefusesIsLoggedEachPeriodAndForwardsNothing) {
  PluginRig p;
  LogCapture logs;
  p.launcher.Refuse(platform::Error{EAGAIN, "fork: resource temporarily unavailable"});
  const Body never{"exit 0", "exit /b 0"};
  const std::string programs[] = {p.Script("metrics", never), p.Script("custom", never), p.Script("event", never)};
  p.List({Entry(programs[0], ""), Entry(programs[1], "Custom Monitor"), Entry(programs[2], "Event")});
  p.Start();
  const char* kStartErrors[] = {"Plugin execute cmd Start error: ", "Custom monitor plugin execute cmd Start error: ",
                                "Event plugin execute cmd Start error: "};
  ASSERT_TRUE(WaitFor([&] {
    return std::all_of(std::begin(kStartErrors), std::end(kStartErrors), [&](const char* text) {
      return logs.Count(spdlog::level::err, std::string(text) + "fork: resource temporarily unavailable") >= 2;
    });
  })) << logs.Dump();
  p.service.reset();

  EXPECT_FALSE(logs.Contains(") process finished")) << logs.Dump();
  EXPECT_TRUE(p.Posts("/metric-data").empty());
  EXPECT_TRUE(p.Posts("/events").empty());
  const auto launches = p.launcher.Launches();
  for (const auto& program : programs) {
    SCOPED_TRACE(program);
    const auto launch = std::find_if(launches.begin(), launches.end(), [&](const platform::ChildSpec& s) {
      return s.argv == std::vector<std::string>{program};
    });
    ASSERT_NE(launch, launches.end());
    EXPECT_EQ(launch->working_dir, p.Bin());
    EXPECT_EQ(launch->env, (std::vector<std::pair<std::string, std::string>>{
                             {core::config::kInstanceIdVariable, agent::testing::kInstanceId}}));
    EXPECT_FALSE(launch->capture_stderr);
  }
}

TEST(Plugins, SwitchesOffMeanNoPluginRuns) {
  for (const char* fields : {R"("EnablePlugin":false)", R"("EnablePlugin":true)"}) {
    SCOPED_TRACE(fields);
    PluginRig p(fields);
    p.List({Entry(p.Script("one", Body{"exit 0", "exit /b 0"}), "")});
    if (std::string(fields).find("true") != std::string::npos) {
      // Monitoring switched off by the heartbeat settings before the plugins start.
      p.vyn_config.InitConfig();
      p.vyn_config.Update([](config::VYNConfig& c) { c.Enable = false; });
    }
    LogCapture logs;
    runtime::Channel<DefaultKind::Item> queue(100);
    // Returns at once: nothing is scheduled.
    CollectPluginTask({}, queue, p.Deps());
    EXPECT_FALSE(logs.Contains("Plugin is default type")) << logs.Dump();
    EXPECT_EQ(queue.Size(), 0u);
  }
}

TEST(Plugins, ARunThatOutlivesItsTimeOutIsKilledWhileTheNextRunGoesOn) {
  PluginRig p;
  LogCapture logs;
  const std::string runs = p.rig.dir.Path() + "/runs";
  // cmd.exe cannot name its own pid: on Windows the pids come from the log, and the runs still
  // going are found by the address their ping waits on.
  const std::string path =
      kWindows ? p.Script("forever", ">>\"" + Native(runs) + "\" echo started\r\nping -n 1000 127.0.0.7 >nul")
               : p.Script("forever", "echo \"$$ $(date +%s%N)\" >> " + runs + "; exec sleep 1000");
  p.List({Entry(path, "", 60, 2)});
  const auto started = std::chrono::system_clock::now();
  p.Start();
  const std::string killed_text = "Kill plugin(PID:";
  ASSERT_TRUE(WaitFor([&] { return logs.Contains(killed_text); })) << logs.Dump();
  const auto killed_at = std::chrono::system_clock::now();
  const auto lines = Lines(runs);
  const platform::Pid first = kWindows ? PidAfter(logs.Dump(), "so kill it(PID:") : PidOf(lines[0]);
  // The second run started before the first one's end. cmd.exe writes its line only once it
  // runs, which takes long under Wine: there the second run is known by its process's start.
  if (kWindows) {
    std::int64_t second_started_ms = 0;
    ASSERT_TRUE(WaitFor([&] {
      auto processes = platform::NewProcesses(p.rig.threads);
      auto commands = processes->CommandLines(30s);
      if (!commands) return false;
      for (const auto& e : *commands) {
        if (e.pid == first || !e.command_line || e.command_line->find("forever.cmd") == std::string::npos) continue;
        // Runs go on starting every period; the earliest one after the first is the second.
        if (auto started_ms = processes->StartTimeMs(e.pid); started_ms &&
            (second_started_ms == 0 || *started_ms < second_started_ms)) {
          second_started_ms = *started_ms;
        }
      }
      return second_started_ms > 0;
    })) << logs.Dump();
    EXPECT_LT(second_started_ms,
              std::chrono::duration_cast<std::chrono::milliseconds>(killed_at.time_since_epoch()).count());
  } else {
    ASSERT_GE(lines.size(), 2u) << logs.Dump();
  }
  EXPECT_TRUE(logs.Contains(spdlog::level::info, killed_text + std::to_string(first) + ") successfully"));
  EXPECT_TRUE(logs.Contains(spdlog::level::warn, "Plugin({" + path + " 60  2}) has not returned output for 120 "
                                                 "seconds, so kill it(PID:" + std::to_string(first) + ")."))
      << logs.Dump();
  if (kWindows) {
    // The first run starts a period (600 ms) after the start and lives two more.
    EXPECT_GE(killed_at - started, 1700ms);
  } else {
    // Two periods are 1200 ms; the script notes its start a little after the run began.
    const int64_t started_ns = std::stoll(lines[0].substr(lines[0].find(' ') + 1));
    const auto lived = killed_at.time_since_epoch() - std::chrono::nanoseconds(started_ns);
    EXPECT_GE(lived, 900ms);
  }
  EXPECT_TRUE(WaitFor([&] { return Reaped(first); }));
  p.service.reset();
  // Teardown kills and reaps every run still going.
  if (kWindows) {
    const auto running = [&p] {
      auto processes = platform::NewProcesses(p.rig.threads);
      auto lines = processes->CommandLines(30s);
      return lines && std::any_of(lines->begin(), lines->end(), [](const auto& e) {
               return e.command_line && e.command_line->find("127.0.0.7") != std::string::npos;
             });
    };
    EXPECT_TRUE(WaitFor([&] { return !running(); }));
  } else {
    for (const auto& line : Lines(runs)) EXPECT_TRUE(WaitFor([&] { return Reaped(PidOf(line)); })) << line;
  }
  EXPECT_TRUE(p.Posts("/metric-data").empty());
}

TEST(Plugins, RunsAreCappedWhileTheirQueueIsStuck) {
  PluginRig p;
  p.List({Entry(p.Script("events", Body{"echo '[]'", "echo []"}), "Event", 60, 1)});
  LogCapture logs;
  // Nobody reads the queue: the first result fills it, the next run waits on it.
  runtime::Channel<EventKind::Item> queue(1);
  {
    runtime::Task collect(p.rig.threads, "collect", [&](std::stop_token stop) { CollectEventPluginTask(stop, queue, p.Deps()); });
    ASSERT_TRUE(WaitFor([&] { return logs.Contains("still has 2 runs in progress, skip this run"); })) << logs.Dump();
  }  // the waiting run gives up
  EXPECT_EQ(queue.Size(), 1u);
}

// The encoded result of one run, or nothing.
template <typename Kind>
std::optional<std::string> RunOnce(const std::string& path, const RunEnv& env) {
  const config::EachPluginConfig plugin{.Path = path, .Crontime = 60, .Type = "", .MaxTimeoutProcNum = 5};
  auto item = RunPlugin<Kind>(plugin, env);
  if (!item) return std::nullopt;
  if constexpr (std::is_same_v<Kind, DefaultKind>) {
    return core::json::Encode(**item);
  } else {
    return core::json::Encode(*item);
  }
}

TEST(PluginRun, OutputsAndEndsGiveTheResultsOfTheirKind) {
  using Runner = std::optional<std::string> (*)(const std::string&, const RunEnv&);
  const Runner kDefault = RunOnce<DefaultKind>, kCustom = RunOnce<CustomMonitorKind>, kEvent = RunOnce<EventKind>;
  const char* kEmptyRecord = R"({"collect_time":0,"data":[]})";
  const struct {
    const char* name;
    Runner run;
    std::optional<Body> script;  // absent: `path` names no script of the case
    std::optional<std::string> want;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> logs;
    std::string path = {};
  } cases[] = {
      {"default, empty", kDefault, Body{"exit 0", "exit /b 0"}, kEmptyRecord,
       {{spdlog::level::warn, "Plugin read all stdout but get empty"},
        {spdlog::level::info, ") process finished successfully"}}},
      {"default, no standard input", kDefault,
       Body{"cat; echo '{\"collect_time\":1,\"data\":[]}'", "set /p line=\r\necho {\"collect_time\":1,\"data\":[]}"},
       R"({"collect_time":1,"data":[]})", {{spdlog::level::debug, "Plugin output is: {1  []}"}}},
      {"default, valid output then exit 1", kDefault,
       Body{"echo '{\"collect_time\":5,\"data\":[{\"metric_name\":\"m\",\"metric_value\":1}]}'; exit 1",
            "echo {\"collect_time\":5,\"data\":[{\"metric_name\":\"m\",\"metric_value\":1}]}\r\nexit /b 1"},
       std::nullopt,
       {{spdlog::level::debug, "Plugin output is: {5  [{m 1  }]}"},
        {spdlog::level::err, ") process finished with error: exit status 1"}}},
      {"default, no JSON", kDefault, Body{"echo not json", "echo not json"}, kEmptyRecord,
       {{spdlog::level::err, "Plugin unmarshal result error: "}}},
      {"default, what was read before the error stays", kDefault,
       Body{"echo '{\"collect_time\":7,\"data\":\"x\"}'", "echo {\"collect_time\":7,\"data\":\"x\"}"},
       R"({"collect_time":7,"data":[]})", {{spdlog::level::err, "Plugin unmarshal result error: "}}},
      // Windows has no signals: a process that an exception ended leaves the exception's code.
      {"default, killed", kDefault, Body{"kill -9 $$", "exit /b -1073741819"}, std::nullopt,
       {{spdlog::level::err, kWindows ? ") process finished with error: exit status 3221225477"
                                      : ") process finished with error: signal: killed"}}},
      {"default, relative path from the agent's directory", kDefault,
       Body{"echo '{\"collect_time\":2}'", "echo {\"collect_time\":2}"}, R"({"collect_time":2,"data":[]})", {},
       "../plugins/relative" + kScriptSuffix},
      {"default, missing program", kDefault, std::nullopt, std::nullopt,
       {{spdlog::level::err, "Plugin not exist: /no/such/plugin"}}, "/no/such/plugin"},
      {"default, not executable", kDefault, std::nullopt, std::nullopt,
       {{spdlog::level::err, "Plugin execute cmd Start error: "}}, "conf.json"},
      {"event, empty", kEvent, Body{"exit 0", "exit /b 0"}, std::nullopt,
       {{spdlog::level::warn, "Event plugin read all stdout but get empty(normal event)"},
        {spdlog::level::info, "Event plugin(PID:"}}},
      {"event, no array", kEvent, Body{"echo '{\"event_name\":\"x\"}'", "echo {\"event_name\":\"x\"}"}, std::nullopt,
       {{spdlog::level::err, "Event plugin unmarshal result error: "}}},
      {"event, a partly filled list", kEvent,
       Body{"echo '[{\"event_name\":\"a\",\"time\":\"soon\"},{\"event_name\":\"b\",\"time\":2}]'",
            "echo [{\"event_name\":\"a\",\"time\":\"soon\"},{\"event_name\":\"b\",\"time\":2}]"},
       R"([{"event_name":"a","time":0,"detail":{"resource_name":"","event_state":"","event_level":"","event_user":""}},)"
       R"({"event_name":"b","time":2,"detail":{"resource_name":"","event_state":"","event_level":"","event_user":""}}])",
       {{spdlog::level::err, "Event plugin unmarshal result error: "}}},
      {"custom monitor, empty", kCustom, Body{"exit 0", "exit /b 0"}, std::nullopt,
       {{spdlog::level::err, "Custom monitor plugin unmarshal error: "}}},
      {"custom monitor, empty list", kCustom, Body{"echo '[]'", "echo []"}, "[]",
       {{spdlog::level::debug, "Custom monitor plugin original output is: []" + kLineEnd + ", PID: "},
        {spdlog::level::debug, "Custom monitor plugin unmarshal output is: [], PID: "},
        {spdlog::level::info, "Custom monitor plugin(PID:"}}},
  };
  PluginRig p;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    if (c.script && !c.path.empty()) {
      p.Script(fs::path(c.path).stem().string(), *c.script);
      paths.push_back(c.path);
    } else if (c.script) {
      paths.push_back(p.Script("case" + std::to_string(i), *c.script));
    } else {
      paths.push_back(c.path.starts_with("/") ? c.path : p.PluginPath(c.path));
    }
  }
  p.List({});  // "conf.json": a file without execute permission
  const RunEnv env{.launcher = p.launcher, .work_dir = p.Bin(), .instance_id = "i-run", .unit = kUnit};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_EQ(c.run(paths[i], env), c.want);
    for (const auto& [level, text] : c.logs) EXPECT_TRUE(logs.Contains(level, text)) << text << "\n" << logs.Dump();
  }
}

TEST(PluginRun, ChattyAndLingeringPluginsCannotHoldTheAgent) {
  PluginRig p;
  // 100 MiB from yes; about 300 KB from cmd.exe, which prints slowly under Wine.
  const std::string chatty = p.Script(
      "chatty", Body{"yes | head -c 104857600",
                     "for /l %%i in (1,1,3000) do @echo 0123456789012345678901234567890123456789"
                     "012345678901234567890123456789012345678901234567890123456789"});
  const std::string background = p.rig.dir.Path() + "/background";
  // The lingering process writes nothing but keeps the output pipe that it inherited open.
  const std::string lingering =
      p.Script("lingering", Body{("sleep 1000 & echo $! > " + background + "; echo '[]'").c_str(),
                                 "start /b cmd /d /c \"ping -n 1000 127.0.0.8 >nul\"\r\necho []"});
  // Periods of 6 s and time-outs of 30 s: far beyond what either run needs.
  const RunEnv env{.launcher = p.launcher, .work_dir = p.Bin(), .instance_id = "i-run", .unit = 100ms};

  LogCapture logs;
  const std::size_t peak_before = agent::testing::PeakResidentKb();
  EXPECT_EQ(RunOnce<DefaultKind>(chatty, env), R"({"collect_time":0,"data":[]})");
  EXPECT_LT(agent::testing::PeakResidentKb() - peak_before, 64u * 1024) << "KiB";
  EXPECT_EQ(logs.Count(spdlog::level::err, "Plugin unmarshal result error: standard output is longer than 262144 bytes"),
            1u)
      << logs.Dump();
  EXPECT_TRUE(logs.Contains(spdlog::level::info, ") process finished successfully"));

  // A process left behind holding the output pipe does not hold the run until its time-out.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunOnce<EventKind>(lingering, env), "[]");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_FALSE(logs.Contains("has not returned output"));
  runtime::SystemThreads threads;
  auto processes = platform::NewProcesses(threads);
  if (kWindows) {
    // The lingering shell and the ping it starts, which may come up while the shell is ended.
    std::size_t left = 0;
    EXPECT_TRUE(WaitFor([&] {
      auto lines = processes->CommandLines(30s);
      if (!lines) return false;
      std::size_t found = 0;
      for (const auto& e : *lines) {
        if (e.command_line && e.command_line->find("127.0.0.8") != std::string::npos) {
          ++found;
          (void)processes->Kill(e.pid);
        }
      }
      left += found;
      return found == 0;
    }, 60s, 200ms));
    EXPECT_GE(left, 1u) << "the lingering process ended with the run";
  } else {
    const auto left = Lines(background);
    ASSERT_EQ(left.size(), 1u);
    (void)processes->Kill(PidOf(left[0]));
  }
}

}  // namespace
}  // namespace agent::vyn::plugins
