#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json/json.h"
#include "platform/processes.h"
#include "support/endpoint_rig.h"
#include "support/log_capture.h"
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

std::string Entry(const std::string& path, const std::string& type, int64_t crontime = 60, int64_t max = 5) {
  return json{{"path", path}, {"crontime", crontime}, {"type", type}, {"max_timeout_proc_num", max}}.dump();
}

std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

platform::Pid PidOf(std::string_view text) {
  platform::Pid pid = 0;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

// A process that is gone for good (reaped), not waiting as a zombie.
bool Reaped(platform::Pid pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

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
  std::string Script(const std::string& name, const std::string& body) const {
    rig.dir.Write("plugins/" + name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(PluginPath(name), fs::perms::owner_all);
    return PluginPath(name);
  }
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
                      .timings = {.unit = kUnit}};
  }

  void Start() {
    service = std::make_unique<service::Service>(service::ServiceDeps{.general_config = *rig.store,
                                                                      .vyn_config = vyn_config,
                                                                      .transport = rig.Http(),
                                                                      .channels = channels,
                                                                      .processes = *processes,
                                                                      .collectors = std::make_shared<service::CollectorSet>(),
                                                                      .timings = {},
                                                                      .extensions = PluginExtensions(Deps())});
    service->Init();
    service->Start();
  }

  std::vector<agent::testing::RecordedRequest> Posts(const std::string& path) const {
    return rig.endpoint.RequestsTo(rig.Path(path));
  }

  agent::testing::EndpointRig rig;
  config::ConfigStore vyn_config{rig.dir.Path(), 10ms};
  config::PluginConfigStore plugin_config{Bin()};
  core::heartbeat::Channels channels;
  std::unique_ptr<platform::Processes> processes = platform::NewProcesses();
  std::unique_ptr<service::Service> service;
};

TEST(Plugins, EachResultIsPostedOnceInTheFormOfItsKind) {
  PluginRig p;
  LogCapture logs;
  p.List({
      Entry(p.Script("metrics.sh", R"sh(cat; echo noise >&2
echo '{"collect_time":1700000000123,"data":[{"metric_name":"plugin_a","metric_value":1.234,'\
'"metric_prefix":"'"$VYN_EVN_INSTANCE_ID"'","custom_proc_name":"'"$(pwd -P)"'"},'\
'{"metric_name":"plugin.b","metric_value":2}]}')sh"),
            "Agent"),
      Entry(p.Script("events.sh", R"sh(echo '[{"event_name":"disk full","time":1700000000000,"Extra":1,'\
'"detail":{"resource_name":"vda","event_state":"alarm","event_level":"major","event_user":"root"}},'\
'{"EVENT_NAME":"restart","event_source":"plugin","time":1700000000500,"detail":{"content":"a < b"}}]')sh"),
            "Event"),
      Entry(p.Script("series.sh", R"sh(echo '[{"metric":{"namespace":"CUSTOM.NS","dimensions":'\
'[{"name":"instance_id","value":"i-1"}],"metric_name":"queue_depth"},"ttl":600,'\
'"collect_time":1700000000000,"value":7.25,"unit":"Count","junk":true}]')sh"),
            "Custom Monitor"),
  });
  p.Start();
  ASSERT_TRUE(WaitFor([&] { return p.Posts("/metric-data").size() >= 2 && !p.Posts("/events").empty(); }))
      << logs.Dump();
  p.service.reset();

  const std::string custom_body =
      R"([{"metric":{"namespace":"CUSTOM.NS","dimensions":[{"name":"instance_id","value":"i-1"}],)"
      R"("metric_name":"queue_depth"},"ttl":600,"collect_time":1700000000000,"value":7.25,"unit":"Count"}])";
  const std::string bin = fs::canonical(p.Bin()).string();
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
  const auto marker = [&](const std::string& name) { return p.Script(name, "echo " + name + " >> " + runs); };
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

TEST(Plugins, SwitchesOffMeanNoPluginRuns) {
  for (const char* fields : {R"("EnablePlugin":false)", R"("EnablePlugin":true)"}) {
    SCOPED_TRACE(fields);
    PluginRig p(fields);
    p.List({Entry(p.Script("one", "exit 0"), "")});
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
  const std::string path = p.Script("forever.sh", "echo \"$$ $(date +%s%N)\" >> " + runs + "; exec sleep 1000");
  p.List({Entry(path, "", 60, 2)});
  p.Start();
  const std::string killed_text = "Kill plugin(PID:";
  ASSERT_TRUE(WaitFor([&] { return logs.Contains(killed_text); })) << logs.Dump();
  const auto killed_at = std::chrono::system_clock::now();
  // The second run started before the first one's end.
  const auto lines = Lines(runs);
  ASSERT_GE(lines.size(), 2u) << logs.Dump();
  const platform::Pid first = PidOf(lines[0]);
  const int64_t started_ns = std::stoll(lines[0].substr(lines[0].find(' ') + 1));
  EXPECT_TRUE(logs.Contains(spdlog::level::info, killed_text + std::to_string(first) + ") successfully"));
  EXPECT_TRUE(logs.Contains(spdlog::level::warn, "Plugin({" + path + " 60  2}) has not returned output for 120 "
                                                 "seconds, so kill it(PID:" + std::to_string(first) + ")."))
      << logs.Dump();
  // Two periods are 1200 ms; the script notes its start a little after the run began.
  const auto lived = killed_at.time_since_epoch() - std::chrono::nanoseconds(started_ns);
  EXPECT_GE(lived, 900ms);
  EXPECT_TRUE(WaitFor([&] { return Reaped(first); }));
  p.service.reset();
  // Teardown kills and reaps every run still going.
  for (const auto& line : Lines(runs)) EXPECT_TRUE(WaitFor([&] { return Reaped(PidOf(line)); })) << line;
  EXPECT_TRUE(p.Posts("/metric-data").empty());
}

TEST(Plugins, RunsAreCappedWhileTheirQueueIsStuck) {
  PluginRig p;
  p.List({Entry(p.Script("events.sh", "echo '[]'"), "Event", 60, 1)});
  LogCapture logs;
  // Nobody reads the queue: the first result fills it, the next run waits on it.
  runtime::Channel<EventKind::Item> queue(1);
  {
    runtime::Task collect("collect", [&](std::stop_token stop) { CollectEventPluginTask(stop, queue, p.Deps()); });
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
    const char* script;  // nullptr: `path` names no script of the case
    std::optional<std::string> want;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> logs;
    const char* path = nullptr;
  } cases[] = {
      {"default, empty", kDefault, "exit 0", kEmptyRecord,
       {{spdlog::level::warn, "Plugin read all stdout but get empty"},
        {spdlog::level::info, ") process finished successfully"}}},
      {"default, no standard input", kDefault, "cat; echo '{\"collect_time\":1,\"data\":[]}'",
       R"({"collect_time":1,"data":[]})", {{spdlog::level::debug, "Plugin output is: {1  []}"}}},
      {"default, valid output then exit 1", kDefault,
       "echo '{\"collect_time\":5,\"data\":[{\"metric_name\":\"m\",\"metric_value\":1}]}'; exit 1", std::nullopt,
       {{spdlog::level::debug, "Plugin output is: {5  [{m 1  }]}"},
        {spdlog::level::err, ") process finished with error: exit status 1"}}},
      {"default, no JSON", kDefault, "echo not json", kEmptyRecord,
       {{spdlog::level::err, "Plugin unmarshal result error: "}}},
      {"default, what was read before the error stays", kDefault, "echo '{\"collect_time\":7,\"data\":\"x\"}'",
       R"({"collect_time":7,"data":[]})", {{spdlog::level::err, "Plugin unmarshal result error: "}}},
      {"default, killed by a signal", kDefault, "kill -9 $$", std::nullopt,
       {{spdlog::level::err, ") process finished with error: signal: killed"}}},
      {"default, relative path from the agent's directory", kDefault, "echo '{\"collect_time\":2}'",
       R"({"collect_time":2,"data":[]})", {}, "../plugins/relative.sh"},
      {"default, missing program", kDefault, nullptr, std::nullopt,
       {{spdlog::level::err, "Plugin not exist: /no/such/plugin"}}, "/no/such/plugin"},
      {"default, not executable", kDefault, nullptr, std::nullopt,
       {{spdlog::level::err, "Plugin execute cmd Start error: "}}, "conf.json"},
      {"event, empty", kEvent, "exit 0", std::nullopt,
       {{spdlog::level::warn, "Event plugin read all stdout but get empty(normal event)"},
        {spdlog::level::info, "Event plugin(PID:"}}},
      {"event, no array", kEvent, "echo '{\"event_name\":\"x\"}'", std::nullopt,
       {{spdlog::level::err, "Event plugin unmarshal result error: "}}},
      {"event, a partly filled list", kEvent,
       "echo '[{\"event_name\":\"a\",\"time\":\"soon\"},{\"event_name\":\"b\",\"time\":2}]'",
       R"([{"event_name":"a","time":0,"detail":{"resource_name":"","event_state":"","event_level":"","event_user":""}},)"
       R"({"event_name":"b","time":2,"detail":{"resource_name":"","event_state":"","event_level":"","event_user":""}}])",
       {{spdlog::level::err, "Event plugin unmarshal result error: "}}},
      {"custom monitor, empty", kCustom, "exit 0", std::nullopt,
       {{spdlog::level::err, "Custom monitor plugin unmarshal error: "}}},
      {"custom monitor, empty list", kCustom, "echo '[]'", "[]",
       {{spdlog::level::debug, "Custom monitor plugin original output is: []\n, PID: "},
        {spdlog::level::debug, "Custom monitor plugin unmarshal output is: [], PID: "},
        {spdlog::level::info, "Custom monitor plugin(PID:"}}},
  };
  PluginRig p;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    if (c.script && c.path) {
      p.Script(fs::path(c.path).filename().string(), c.script);
      paths.push_back(c.path);
    } else if (c.script) {
      paths.push_back(p.Script("case" + std::to_string(i) + ".sh", c.script));
    } else {
      paths.push_back(std::string(c.path).starts_with("/") ? c.path : p.PluginPath(c.path));
    }
  }
  p.List({});  // "conf.json": a file without execute permission
  const RunEnv env{.work_dir = p.Bin(), .instance_id = "i-run", .unit = kUnit};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_EQ(c.run(paths[i], env), c.want);
    for (const auto& [level, text] : c.logs) EXPECT_TRUE(logs.Contains(level, text)) << text << "\n" << logs.Dump();
  }
}

std::size_t PeakMemoryKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

TEST(PluginRun, ChattyAndLingeringPluginsCannotHoldTheAgent) {
  PluginRig p;
  const std::string chatty = p.Script("chatty.sh", "yes | head -c 104857600");
  const std::string background = p.rig.dir.Path() + "/background";
  const std::string lingering = p.Script("lingering.sh", "sleep 1000 & echo $! > " + background + "; echo '[]'");
  // Periods of 6 s and time-outs of 30 s: far beyond what either run needs.
  const RunEnv env{.work_dir = p.Bin(), .instance_id = "i-run", .unit = 100ms};

  LogCapture logs;
  const std::size_t peak_before = PeakMemoryKiB();
  EXPECT_EQ(RunOnce<DefaultKind>(chatty, env), R"({"collect_time":0,"data":[]})");
  EXPECT_LT(PeakMemoryKiB() - peak_before, 64u * 1024) << "KiB";
  EXPECT_EQ(logs.Count(spdlog::level::err, "Plugin unmarshal result error: standard output is longer than 4194304 bytes"),
            1u)
      << logs.Dump();
  EXPECT_TRUE(logs.Contains(spdlog::level::info, ") process finished successfully"));

  // A process left behind holding the output pipe does not hold the run until its time-out.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunOnce<EventKind>(lingering, env), "[]");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_FALSE(logs.Contains("has not returned output"));
  const auto left = Lines(background);
  ASSERT_EQ(left.size(), 1u);
  ::kill(PidOf(left[0]), SIGKILL);
}

}  // namespace
}  // namespace agent::vyn::plugins
