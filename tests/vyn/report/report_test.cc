#include "vyn/report/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/endpoint_rig.h"
#include "support/log_capture.h"

namespace agent::vyn::report {
namespace {

using agent::testing::LogCapture;
using agent::testing::Reply;
using agent::testing::EndpointRig;
using agent::testing::kInstanceId;

const model::MetricIdentity kIdentity{.InstanceId = kInstanceId, .ExternalService = "", .ZubFlag = false};

model::InputMetric Sample(std::vector<model::Metric> data) {
  return model::InputMetric{.CollectTime = 1700000040000, .Type = "cpu", .Data = std::move(data)};
}

TEST(SendMetricData, PostsSignedRecordsAndLogsTheOutcome) {
  const struct {
    const char* name;
    Reply reply;
    bool aggregated;
    std::vector<model::Metric> data;
    const char* want_body;  // exact body, or "" to check the single record below
    spdlog::level::level_enum level;
    std::string log;  // without the url, which is appended where the message has it
  } cases[] = {
      {"aggregated, created", {.status = 201, .body = "{}"}, true, {{.MetricName = "cpu_usage", .MetricValue = 3.14159}},
       "", spdlog::level::info, "Send metric successfully, url is: "},
      {"detail, created", {.status = 201, .body = "{}"}, false, {{.MetricName = "cpu_usage", .MetricValue = 3.14159}},
       "", spdlog::level::info, "Send metric successfully, url is: "},
      {"no metrics posts null", {.status = 201, .body = "{}"}, true, {}, "null", spdlog::level::info,
       "Send metric successfully, url is: "},
      {"200 is a failure too", {.status = 200, .body = ""}, true, {{.MetricName = "cpu_usage", .MetricValue = 3.14159}},
       "", spdlog::level::err, "response code: 200, response body is: "},
      {"server error with body", {.status = 500, .body = "boom"}, true,
       {{.MetricName = "cpu_usage", .MetricValue = 3.14159}}, "", spdlog::level::err,
       "response code: 500, response body is: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointRig rig{agent::testing::MonitoringEndpoint()};
    rig.endpoint.SetReply(rig.Path("/metric-data"), c.reply);
    LogCapture logs;
    const auto url = rig.Url("/metric-data");
    SendMetricData(rig.Http(), kIdentity, url, Sample(c.data), c.aggregated);

    const auto requests = rig.endpoint.RequestsTo(rig.Path("/metric-data"));
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_TRUE(req.signature_valid) << req.signature_error;
    if (*c.want_body) {
      EXPECT_EQ(req.body, c.want_body);
    } else {
      const auto body = nlohmann::json::parse(req.body);
      ASSERT_TRUE(body.is_array());
      ASSERT_EQ(body.size(), 1u);
      EXPECT_EQ(body[0]["metric"]["namespace"], "AGT.OVK");
      EXPECT_EQ(body[0]["metric"]["dimensions"][0]["value"], kInstanceId);
      EXPECT_EQ(body[0]["metric"]["metric_name"], "cpu_usage");
      EXPECT_EQ(body[0]["ttl"], c.aggregated ? 172800 : 3600);
      EXPECT_EQ(body[0]["collect_time"], 1700000040000);
      EXPECT_EQ(body[0]["value"], 3.14);
      EXPECT_EQ(body[0]["unit"], "%");
      EXPECT_NE(req.body.find("\"value\":3.14,"), std::string::npos) << req.body;
    }
    EXPECT_TRUE(logs.Contains(c.level, c.log)) << logs.Dump();
    EXPECT_TRUE(logs.Contains(c.level, url)) << logs.Dump();
    EXPECT_TRUE(logs.Contains(spdlog::level::debug, "Result metricData to send: "));
  }
}

TEST(SendMetricData, BrokenUrlAndUnreachableEndpointCostOneErrorLineEach) {
  EndpointRig rig{agent::testing::MonitoringEndpoint()};
  const struct {
    const char* url;
    const char* log;
  } cases[] = {
      {"no scheme here", "Create request Error:"},
      {"http://127.0.0.1:1/V1.0/p/metric-data", "request error "},  // nothing listens on port 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture logs;
    SendMetricData(rig.Http(), kIdentity, c.url, Sample({{.MetricName = "a", .MetricValue = 1}}), true);
    EXPECT_EQ(logs.Count(spdlog::level::err, c.log), 1u) << logs.Dump();
    EXPECT_EQ(logs.Count(spdlog::level::err, ""), 1u) << logs.Dump();
  }
  EXPECT_TRUE(rig.endpoint.Requests().empty());
}

TEST(SendData, PostsTheBodyUnchanged) {
  const struct {
    int status;
    spdlog::level::level_enum level;
    const char* log;
  } cases[] = {
      {201, spdlog::level::info, "Send data successfully, url is: "},
      {400, spdlog::level::err, "Failed to send data, the response code: 400, url is: "},
  };
  for (const auto& c : cases) {
    EndpointRig rig{agent::testing::MonitoringEndpoint()};
    rig.endpoint.SetReply(rig.Path("/events"), {.status = c.status, .body = "why"});
    LogCapture logs;
    const auto url = rig.Url("/events");
    const std::string body = R"([{"event_name":"e<1>"}])";
    SendData(rig.Http(), url, body);
    const auto requests = rig.endpoint.RequestsTo(rig.Path("/events"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, body);
    EXPECT_TRUE(requests[0].signature_valid) << requests[0].signature_error;
    EXPECT_TRUE(logs.Contains(c.level, c.log)) << logs.Dump();
    EXPECT_TRUE(logs.Contains(spdlog::level::debug, "Data to send: " + body + ", url is: " + url));
    if (c.status != 201) {
      EXPECT_TRUE(logs.Contains(c.level, url + ", response body is: why")) << logs.Dump();
    }
  }
}

TEST(SendProcessInfo, PostsVanishedProcessesAsNotRunning) {
  EndpointRig rig{agent::testing::MonitoringEndpoint()};
  rig.endpoint.SetReplies(rig.Path("/process-info"), {{.status = 201, .body = "{}"}, {.status = 200, .body = "nope"}});
  const model::ChProcessList list{{.Pid = 812, .Pname = "svchost.exe", .Status = false, .Cmdline = "", .CreateTime = 0}};
  LogCapture logs;
  SendProcessInfo(rig.Http(), kInstanceId, rig.Url("/process-info"), list);
  SendProcessInfo(rig.Http(), kInstanceId, rig.Url("/process-info"), list);
  const auto requests = rig.endpoint.RequestsTo(rig.Path("/process-info"));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            std::string(R"({"instance_id":")") + kInstanceId + R"(","processes":[{"process_hashid":")" +
                model::GenerateHashID("svchost.exe", 812) +
                R"(","info":{"pid":812,"name":"svchost.exe","status":false,"cmdline":"","create_time":0}}]})");
  EXPECT_TRUE(logs.Contains(spdlog::level::info, "Send process info success"));
  EXPECT_TRUE(logs.Contains(spdlog::level::info,
                            "Failed to send vyn process info, the response code: 200, url is: " +
                                rig.Url("/process-info") + ", response body is: nope"))
      << logs.Dump();
}

}  // namespace
}  // namespace agent::vyn::report
