#include "endpoint/dashboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"
#include "endpoint/endpoint.h"
#include "vyn/model/naming.h"

namespace agent::tools::endpoint {
namespace {

using core::json::Json;

constexpr const char* kInstance = "i-1";

RecordedRequest Request(const std::string& route, std::string body, std::int64_t status = 201, bool valid = true,
                        std::int64_t time = 1000) {
  RecordedRequest rec;
  rec.time = time;
  rec.method = "POST";
  rec.path = "/V1.0/p/" + route;
  rec.body = std::move(body);
  rec.is_signed = true;
  rec.valid = valid;
  rec.auth_error = valid ? "" : "signature mismatch";
  rec.status = status;
  return rec;
}

// A post exactly as the agent builds it from one sample.
std::string MetricPost(const std::vector<vyn::model::Metric>& metrics, bool aggregated = true) {
  const vyn::model::InputMetric input{.CollectTime = 60000, .Type = "", .Data = metrics};
  return core::json::Encode(
      vyn::model::BuildVynMetricData(input, aggregated, {.InstanceId = kInstance, .ExternalService = "", .ZubFlag = false}));
}

Json State(const Dashboard& d, std::uint64_t since = 0) { return Json::parse(d.StateJson(since)); }

const Json* SeriesNamed(const Json& state, const std::string& kind, const std::string& origin,
                        const std::string& subject = "") {
  for (const auto& s : state["series"]) {
    if (s["kind"] == kind && s["origin"] == origin && s["subject"] == subject) return &s;
  }
  return nullptr;
}

TEST(Dashboard, SeriesAreGroupedAndLegacyTwinsAreNamesOfTheirSeries) {
  Dashboard d(1);
  const std::string hash = vyn::model::GenerateHashID("nginx", 812);
  d.Take(Request("metric-data",
                 MetricPost({{.MetricName = "cpu_usage", .MetricValue = 12.5, .MetricPrefix = "", .CustomProcName = ""},
                             {.MetricName = "disk_free", .MetricValue = 3, .MetricPrefix = "/data", .CustomProcName = ""},
                             {.MetricName = "disk_free", .MetricValue = 4, .MetricPrefix = "volumeSlAsHC:",
                              .CustomProcName = ""},
                             {.MetricName = "proc_cpu", .MetricValue = 5, .MetricPrefix = hash, .CustomProcName = ""},
                             {.MetricName = "proc_specified_count", .MetricValue = 2,
                              .MetricPrefix = vyn::model::GenerateHashIDByPname("java -jar"),
                              .CustomProcName = "java -jar"},
                             // A hashed plugin name has no twin: the record behind it, with the
                             // same value, is a series of its own.
                             {.MetricName = "my.metric", .MetricValue = 9, .MetricPrefix = "", .CustomProcName = ""},
                             {.MetricName = "queue_depth", .MetricValue = 9, .MetricPrefix = "", .CustomProcName = ""}})));
  d.Take(Request("detailed-metric-data",
                 MetricPost({{.MetricName = "cpu_usage", .MetricValue = 11, .MetricPrefix = "", .CustomProcName = ""}},
                            false)));
  d.Take(Request("process-info", R"({"instance_id":"i-1","processes":[{"process_hashid":")" + hash +
                                     R"(","info":{"pid":812,"name":"nginx","status":true,"cmdline":"nginx -g","create_time":5}}]})"));

  const Json state = State(d);
  EXPECT_EQ(state["undecodable"], 0);
  const struct {
    const char* kind;
    const char* origin;
    std::string subject;
    const char* group;
    std::vector<std::string> legacy;
    const char* unit;
  } cases[] = {
      {"aggregated", "cpu_usage", "", "host", {}, "%"},
      {"detail", "cpu_usage", "", "host", {}, "%"},
      {"aggregated", "disk_free", "/data", "volume", {"SlAsHdata_disk_free"}, "GB"},
      {"aggregated", "disk_free", "C:", "volume", {"volumeSlAsHC_disk_free"}, "GB"},
      {"aggregated", "proc_cpu", hash, "process", {"proc_" + hash + "_cpu"}, "%"},
      {"aggregated", "proc_specified_count", vyn::model::GenerateHashIDByPname("java -jar"), "process",
       {"proc_" + vyn::model::GenerateHashIDByPname("java -jar") + "_specified_count"}, "Count"},
      {"aggregated", "my.metric", "", "plugin", {}, ""},
      {"aggregated", "queue_depth", "", "plugin", {}, ""},
  };
  ASSERT_EQ(state["series"].size(), std::size(cases)) << state["series"].dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.origin + " " + c.subject);
    const Json* s = SeriesNamed(state, c.kind, c.origin, c.subject);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((*s)["group"], c.group);
    EXPECT_EQ((*s)["legacy_names"], Json(c.legacy));
    EXPECT_EQ((*s)["unit"], c.unit);
    EXPECT_EQ((*s)["instance_id"], kInstance);
    EXPECT_EQ((*s)["points"].size(), 1u);
  }
  EXPECT_EQ((*SeriesNamed(state, "aggregated", "proc_cpu", hash))["subject_name"], "nginx (pid 812)");
  EXPECT_EQ((*SeriesNamed(state, "aggregated", "proc_specified_count",
                          vyn::model::GenerateHashIDByPname("java -jar")))["custom_proc_name"],
            "java -jar");
  EXPECT_EQ((*SeriesNamed(state, "aggregated", "cpu_usage"))["points"][0], Json::parse("[1000,12.5,60000]"));
}

TEST(Dashboard, PointsAfterAGivenSeqAndBoundedCollections) {
  Dashboard d(1);
  const std::string cpu = MetricPost({{.MetricName = "cpu_usage", .MetricValue = 1, .MetricPrefix = "", .CustomProcName = ""}});
  d.Take(Request("metric-data", cpu));
  const std::uint64_t seen = State(d)["seq"];
  d.Take(Request("metric-data", cpu));
  d.Take(Request("metric-data", cpu));
  EXPECT_EQ((*SeriesNamed(State(d, seen), "aggregated", "cpu_usage"))["points"].size(), 2u);
  EXPECT_EQ((*SeriesNamed(State(d), "aggregated", "cpu_usage"))["points"].size(), 3u);

  for (std::size_t i = 0; i < Dashboard::kMaxPointsPerSeries; ++i) d.Take(Request("metric-data", cpu));
  EXPECT_EQ((*SeriesNamed(State(d), "aggregated", "cpu_usage"))["points"].size(), Dashboard::kMaxPointsPerSeries);

  std::vector<vyn::model::Metric> many;
  for (std::size_t i = 0; i < Dashboard::kMaxSeries + 10; ++i) {
    many.push_back({.MetricName = "m" + std::to_string(i), .MetricValue = 1, .MetricPrefix = "", .CustomProcName = ""});
  }
  d.Take(Request("metric-data", MetricPost(many)));
  const Json state = State(d);
  EXPECT_EQ(state["series"].size(), Dashboard::kMaxSeries);
  EXPECT_EQ(state["dropped_series"], 11);

  for (std::size_t i = 0; i < Dashboard::kMaxEvents + 5; ++i) {
    d.Take(Request("events", R"([{"event_name":"e)" + std::to_string(i) + R"(","time":1,"detail":{"content":")" +
                                 std::string(Dashboard::kMaxField + 10, 'x') + R"("}}])"));
  }
  const Json events = State(d)["events"];
  ASSERT_EQ(events.size(), Dashboard::kMaxEvents);
  EXPECT_EQ(events[0]["event"]["event_name"], "e" + std::to_string(Dashboard::kMaxEvents + 4));  // newest first
  EXPECT_EQ(events[0]["event"]["detail"]["content"].get<std::string>().size(), Dashboard::kMaxField + 3);
}

TEST(Dashboard, HeartbeatsSignaturesAndWhatIsNotTakenIn) {
  Dashboard d(1);
  d.Take(Request("agent-status",
                 R"({"instance_id":"i-1","status":"running","time":4242,"meta_data":{"version":"1.2.2","os_name":"linux","os_arch":"amd64","VYN":{"enable":true,"detail":""}}})",
                 200, true, 5000));
  d.Take(Request("heartbeat",
                 R"({"instance_id":"i-1","version":"0.0.1","user":"root","pid":77,"status":"RUNNING","env_info":{"hostname":"h","ip":"10.0.0.5","arch":"amd64","os":"linux"}})",
                 200));
  // A post that failed its signature check counts against its agent and keeps nothing.
  d.Take(Request("metric-data",
                 MetricPost({{.MetricName = "cpu_usage", .MetricValue = 1, .MetricPrefix = "", .CustomProcName = ""}}),
                 401, false, 6000));
  RecordedRequest unsigned_pull = Request("task/pull/i-1", "", 401, false);
  unsigned_pull.is_signed = false;
  unsigned_pull.auth_error = "no Authorization header";
  d.Take(unsigned_pull);
  d.Take(Request("metric-data", R"([{"metric":{"metric_name":7}}])"));  // accepted but not readable

  const Json state = State(d);
  ASSERT_EQ(state["agents"].size(), 1u);
  const Json& agent = state["agents"][0];
  EXPECT_EQ(agent["instance_id"], "i-1");
  EXPECT_EQ(agent["status"], "running");
  EXPECT_EQ(agent["version"], "1.2.2");
  EXPECT_EQ(agent["os_name"], "linux");
  EXPECT_EQ(agent["heartbeat_time"], 4242);
  EXPECT_EQ(agent["heartbeat_received"], 5000);
  EXPECT_EQ(agent["heartbeats"], 1);
  EXPECT_EQ(agent["assistant_user"], "root");
  EXPECT_EQ(agent["assistant_pid"], 77);
  EXPECT_EQ(agent["ip"], "10.0.0.5");
  EXPECT_EQ(agent["signatures_valid"], 2);
  EXPECT_EQ(agent["signatures_invalid"], 2);
  EXPECT_EQ(agent["last_signature_error"], "no Authorization header");
  EXPECT_TRUE(state["series"].empty());
  EXPECT_EQ(state["undecodable"], 1);
  ASSERT_EQ(state["signature_failures"].size(), 2u);
  EXPECT_EQ(state["signature_failures"][1]["reason"], "signature mismatch");
  EXPECT_EQ(state["signature_failures"][1]["instance_id"], "i-1");
  EXPECT_EQ(state["signature_failures"][1]["status"], 401);
  EXPECT_EQ(state["signature_failures"][0]["path"], "/V1.0/p/task/pull/i-1");
}

TEST(Dashboard, LatestInventoryAndVanishedProcesses) {
  Dashboard d(1);
  auto post = [&](const std::string& processes, std::int64_t time) {
    d.Take(Request("process-info", R"({"instance_id":"i-1","processes":)" + processes + "}", 201, true, time));
  };
  post(R"([{"process_hashid":"a","info":{"pid":1,"name":"one","status":true,"cmdline":"one --x","create_time":9}}])", 1);
  post(R"([{"process_hashid":"b","info":{"pid":2,"name":"two","status":true,"cmdline":"two","create_time":9}}])", 2);
  post(R"([{"process_hashid":"c","info":{"pid":3,"name":"gone","status":false,"cmdline":"","create_time":0}}])", 3);

  Json state = State(d);
  ASSERT_EQ(state["inventories"].size(), 1u);
  EXPECT_EQ(state["inventories"][0]["received"], 2);  // the vanished-only post left it
  ASSERT_EQ(state["inventories"][0]["processes"].size(), 1u);
  EXPECT_EQ(state["inventories"][0]["processes"][0]["name"], "two");
  ASSERT_EQ(state["vanished"].size(), 1u);
  EXPECT_EQ(state["vanished"][0]["process"]["name"], "gone");
  EXPECT_EQ(state["vanished"][0]["instance_id"], "i-1");

  post("null", 4);  // nothing could be measured: an empty inventory
  state = State(d);
  EXPECT_EQ(state["inventories"][0]["received"], 4);
  EXPECT_TRUE(state["inventories"][0]["processes"].empty());
}

TEST(Dashboard, TaskHistoryFromQueueToReplies) {
  Dashboard d(1);
  PulledTask shell{.task_id = "t-1", .invocation_id = "inv-1", .name = "", .description = "", .command = "RUN_SHELL",
                   .cmd_meta = {.work_path = "/tmp", .command = "echo hi", .task_id = "t-1", .invocation_id = "inv-1"},
                   .cron = "", .timeout = 60, .type = ""};
  d.TasksQueued({shell}, 10);
  d.TasksHandedOut({shell}, "i-1", 20);
  auto reply = [&](const char* tasks, std::int64_t time) {
    d.Take(Request("task/reply", std::string(R"({"instance_id":"i-1","tasks":)") + tasks + "}", 200, true, time));
  };
  reply(R"([{"task_id":"t-1","invocation_id":"inv-1","status":"RUNNING","err_no":"","output":""}])", 30);
  reply(R"([{"task_id":"t-1","invocation_id":"inv-1","status":"RUNNING","err_no":"","output":""}])", 35);
  reply(R"([{"task_id":"t-1","invocation_id":"inv-1","status":"SUCCEEDED","err_no":"","output":"{\"exit_code\":0}"},
            {"task_id":"t-9","invocation_id":"inv-9","status":"RUNNING","err_no":"","output":""}])",
        40);
  PulledTask cancel{.task_id = "c-1", .invocation_id = "inv-c", .name = "", .description = "", .command = "CANCEL",
                    .cmd_meta = {.work_path = "", .command = "", .task_id = "t-1", .invocation_id = "inv-1"},
                    .cron = "", .timeout = 60, .type = ""};
  d.TasksQueued({cancel}, 50);

  const Json tasks = State(d)["tasks"];
  ASSERT_EQ(tasks.size(), 3u);  // newest first
  EXPECT_EQ(tasks[0]["invocation_id"], "inv-c");
  EXPECT_EQ(tasks[0]["target"], "inv-1");
  EXPECT_EQ(tasks[1]["invocation_id"], "inv-9");  // reported without having been queued here
  EXPECT_EQ(tasks[1]["task_id"], "t-9");
  const Json& t = tasks[2];
  EXPECT_EQ(t["state"], "SUCCEEDED");
  EXPECT_EQ(t["output"], R"({"exit_code":0})");
  EXPECT_EQ(t["command"], "echo hi");
  EXPECT_EQ(t["instance_id"], "i-1");
  std::vector<std::string> history;
  for (const auto& h : t["history"]) {
    history.push_back(std::to_string(h["time"].get<int>()) + " " + h["state"].get<std::string>() + " " +
                      h["note"].get<std::string>());
  }
  EXPECT_EQ(history, (std::vector<std::string>{"10 QUEUED ", "20 PULLED by i-1", "30 RUNNING ",
                                               "40 SUCCEEDED output received", "50  cancel queued as inv-c"}));
  EXPECT_EQ(d.TaskIdOf("inv-1"), "t-1");
  EXPECT_EQ(d.TaskIdOf("none"), "");

  // A cron task that reports new output for ever keeps its first entry and the latest ones.
  for (int i = 0; i < 100; ++i) {
    reply((R"([{"task_id":"t-1","invocation_id":"inv-1","status":"RUNNING","err_no":"","output":"run )" +
           std::to_string(i) + R"("}])")
              .c_str(),
          100 + i);
  }
  const Json busy = State(d)["tasks"][2];
  EXPECT_EQ(busy["history"].size(), Dashboard::kMaxTaskHistory);
  EXPECT_EQ(busy["history"][0]["state"], "QUEUED");
  EXPECT_EQ(busy["history"].back()["time"], 199);
  EXPECT_GT(busy["dropped_history"], 0);
}

}  // namespace
}  // namespace agent::tools::endpoint
