#include "endpoint/endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/http/signer.h"
#include "core/http/transport.h"
#include "core/metadata/metadata.h"
#include "endpoint/control_token.h"
#include "support/certificates.h"
#include "support/temp_dir.h"

namespace agent::tools::endpoint {
namespace {

using namespace std::chrono_literals;

using agent::testing::TempDir;

Settings TestSettings() {
  Settings s;
  s.identity = {.uuid = "i-meta", .project_id = "p-meta", .app_task = "", .resource_spec_code = "s3.small.1"};
  s.credentials = {{.access = "CAK", .secret = "CSK"}};
  s.temporary_credentials = {.access = "TAK", .secret = "TSK", .securitytoken = "TTOKEN", .lifetime_seconds = 3600};
  s.agent_status.version = "1.2.3";
  s.agent_status.download_url = "http://127.0.0.1:1/agent-1.2.3.tar.gz";
  s.agent_status.md5 = "0123456789abcdef0123456789abcdef";
  s.agent_status.vyn_config = core::json::Json::parse(R"({"enable":true,"enable_processes":"[]","specified_procs":[]})");
  s.assist_switch = true;
  return s;
}

PulledTask ShellTask(const std::string& id) {
  return PulledTask{.task_id = "t-" + id, .invocation_id = "inv-" + id, .name = "n", .description = "d",
                    .command = "RUN_SHELL",
                    .cmd_meta = {.work_path = "/tmp", .command = "echo <hi> & done", .task_id = "t-" + id,
                                 .invocation_id = "inv-" + id},
                    .cron = "", .timeout = 30, .type = "SHELL"};
}

// A client of the control API, as a script of the endpoint's own user makes one.
httplib::Client ControlClient(const Endpoint& endpoint) {
  httplib::Client control("127.0.0.1", endpoint.Port());
  control.set_default_headers({{std::string(kControlTokenHeader), endpoint.ControlToken()}});
  return control;
}

// The endpoint on a system-chosen loopback port, and the agent's own configuration, metadata
// step and transport pointed at it.
struct Rig {
  explicit Rig(Settings settings = TestSettings())
      : endpoint(std::move(settings), EndpointOptions{.bind_address = "127.0.0.1", .port = 0, .no_auth = false,
                                                       .keep_per_path = 50,
                                                       .record_file = dir.Path() + "/record.jsonl", .verbose = false,
                                                       .web_dir = "", .chart_js = "", .tls_cert = "",
                                                       .tls_key = "", .control_token_file = "", .limits = {}}),
        port(StartOrZero(endpoint)),
        base("http://127.0.0.1:" + std::to_string(port)),
        store(WriteConf(dir, base), credentials, clock, files,
              runtime::ConfigTimings{.init_retry = 10ms, .reload_retry = 10ms}),
        metadata(credentials, [this](const std::string& url) { return transport.HTTPGet(url); }, clock),
        transport(store, credentials, clock, runtime::HttpTimings{.connect_timeout = 5s, .total_timeout = 10s}) {
    store.SetMetadataStep(&metadata);
  }

  static int StartOrZero(Endpoint& e) {
    auto port = e.Start();
    return port ? *port : 0;
  }
  static std::string WriteConf(const TempDir& d, const std::string& base) {
    std::ofstream(d.Path() + "/conf.json")
        << R"({"InstanceId":"i-conf","ProjectId":"p-conf","AccessKey":"CAK","SecretKey":"CSK",)"
        << R"("RegionId":"r-1","MetadataEndpoint":")" << base << "\"}";
    return d.Path();
  }

  std::expected<core::http::Response, std::string> Post(const std::string& path, std::string body) {
    core::http::Request req{.method = "POST", .url = base + path, .headers = {}, .body = std::move(body)};
    return transport.HTTPSend(std::move(req), "VYN");
  }

  TempDir dir;
  Endpoint endpoint;
  int port;
  std::string base;
  runtime::SystemClock clock;
  runtime::SystemFiles files;
  core::config::CredentialState credentials;
  core::config::ConfigStore store;
  core::metadata::Metadata metadata;
  core::http::Transport transport;
};

TEST(Endpoint, AgentReadsMetadataAndItsSignedRequestsAreRecordedValid) {
  Rig rig;
  ASSERT_GT(rig.port, 0);

  // The agent's own readers take identity and temporary credentials from the documents.
  auto config = rig.store.GetConfig();
  EXPECT_EQ(config->InstanceId, "i-meta");
  EXPECT_EQ(config->ProjectId, "p-meta");
  EXPECT_EQ(config->AccessKey, "TAK");
  EXPECT_EQ(config->AKSKToken, "TTOKEN");
  const std::string expires = rig.credentials.Api().expires_at;
  ASSERT_EQ(expires.size(), 27u) << expires;  // YYYY-MM-DDTHH:MM:SS.ffffffZ
  EXPECT_EQ(expires[19], '.');
  EXPECT_EQ(expires.back(), 'Z');

  const struct {
    const char* path;
    const char* body;
    long status;
    const char* answer;
  } cases[] = {
      {"/V1.0/p-meta/agent-status", R"({"instance_id":"i-meta","status":"running"})", 200,
       R"({"version":"1.2.3","download_url":"http://127.0.0.1:1/agent-1.2.3.tar.gz",)"
       R"("vyn_config":"{\"enable\":true,\"enable_processes\":\"[]\",\"specified_procs\":[]}",)"
       R"("md5":"0123456789abcdef0123456789abcdef"})"},
      {"/V1.0/p-meta/metric-data", "null", 201, ""},
      {"/V1.0/p-meta/detailed-metric-data", "[]", 201, ""},
      {"/V1.0/p-meta/process-info", "[]", 201, ""},
      {"/V1.0/p-meta/events", "[]", 201, ""},
      {"/V1.0/p-meta/heartbeat", R"({"instance_id":"i-meta","status":"RUNNING"})", 200,
       R"({"config":{"assist_switch":true}})"},
      {"/V1.0//metric-data", "[]", 201, ""},  // an empty project is still an endpoint path
      {"/V1.0/p-meta/no-such-path", "{}", 404, nullptr},
      {"/V1.0/p-meta/metric-data", "{not json", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = rig.Post(c.path, c.body);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, c.status);
    if (c.answer) {
      EXPECT_EQ(response->body, c.answer);
    }
    const auto recorded = rig.endpoint.Requests(c.path);
    ASSERT_FALSE(recorded.empty());
    const auto& rec = recorded.back();
    EXPECT_EQ(rec.body, c.body);
    EXPECT_EQ(rec.status, c.status);
    if (c.status != 404) {
      EXPECT_TRUE(rec.is_signed);
      EXPECT_TRUE(rec.valid) << rec.auth_error;
      EXPECT_EQ(rec.access_key, "TAK");
    }
  }

  // An offered package is served unsigned, byte for byte.
  const std::string package("PK\0\x01 bytes\xff", 11);
  std::ofstream(rig.dir.Path() + "/package", std::ios::binary) << package;
  Settings with_package = TestSettings();
  with_package.packages["agent-1.2.3.tar.gz"] = rig.dir.Path() + "/package";
  rig.endpoint.ReplaceSettings(with_package);
  auto download = rig.transport.HTTPGet(rig.base + "/packages/agent-1.2.3.tar.gz");
  ASSERT_TRUE(download.has_value()) << download.error();
  EXPECT_EQ(*download, package);
  EXPECT_EQ(rig.endpoint.Requests("/packages/agent-1.2.3.tar.gz").at(0).status, 200);
  // One larger than any request the endpoint accepts is sent as it is read.
  std::string large(Endpoint::kMaxPayload + 12345, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  std::ofstream(rig.dir.Path() + "/large", std::ios::binary) << large;
  with_package.packages["agent-9.tar.gz"] = rig.dir.Path() + "/large";
  rig.endpoint.ReplaceSettings(with_package);
  auto large_download = rig.transport.HTTPGet(rig.base + "/packages/agent-9.tar.gz", 2 * Endpoint::kMaxPayload);
  ASSERT_TRUE(large_download.has_value()) << large_download.error();
  EXPECT_TRUE(*large_download == large) << large_download->size() << " bytes";

  // The record file holds one line per request, without the signature or the token.
  const auto lines = ReadRecordFile(rig.dir.Path() + "/record.jsonl");
  EXPECT_EQ(lines.size(), rig.endpoint.Requests().size());
  std::stringstream file;
  file << std::ifstream(rig.dir.Path() + "/record.jsonl").rdbuf();
  EXPECT_EQ(file.str().find("Signature="), std::string::npos);
  EXPECT_EQ(file.str().find("TTOKEN"), std::string::npos);
  EXPECT_NE(file.str().find(R"x("X-Security-Token":"(hidden)")x"), std::string::npos);
}

TEST(Endpoint, BadSignaturesAreRefusedAndTheAgentFallsBackToItsConfiguredKeys) {
  Rig rig;
  ASSERT_GT(rig.port, 0);
  ASSERT_EQ(rig.store.GetConfig()->AccessKey, "TAK");

  // Requests that are not signed right, sent by hand.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const struct {
    const char* name;
    const char* access;
    const char* secret;
    const char* token;
    std::chrono::sys_seconds date;
    bool tamper_body;
    bool sign;
    const char* why;
  } cases[] = {
      {"unsigned", "CAK", "CSK", "", now, false, false, "no Authorization header"},
      {"body changed after signing", "CAK", "CSK", "", now, true, true, "signature mismatch"},
      {"wrong secret", "CAK", "other", "", now, false, true, "signature mismatch"},
      {"unknown access key", "XAK", "CSK", "", now, false, true, "unknown access key"},
      {"temporary keys without token", "TAK", "TSK", "", now, false, true, "security token"},
      {"temporary keys, wrong token", "TAK", "TSK", "stolen", now, false, true, "security token"},
      {"stale date", "CAK", "CSK", "", now - std::chrono::hours(2), false, true, "too far"},
      {"control: configured keys", "CAK", "CSK", "", now, false, true, nullptr},
      {"control: temporary keys", "TAK", "TSK", "TTOKEN", now, false, true, nullptr},
  };
  httplib::Client client("127.0.0.1", rig.port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.endpoint.ClearRequests();
    core::http::Request req{.method = "POST", .url = rig.base + "/V1.0/p-meta/events", .headers = {},
                            .body = std::string("[]")};
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("X-Sdk-Date", core::http::FormatDateTime(c.date));
    httplib::Headers headers = {{"X-Sdk-Date", core::http::FormatDateTime(c.date)}};
    if (c.sign) {
      core::http::Signer signer{.AccessKey = c.access, .SecretKey = c.secret, .AKSKToken = "", .Region = "r-1",
                                .Service = "VYN", .reqTime = {}};
      auto auth = signer.GetAuthorization(&req);
      ASSERT_TRUE(auth.has_value()) << auth.error();
      headers.emplace("Authorization", *auth);
    }
    if (*c.token) headers.emplace("X-Security-Token", c.token);
    auto res = client.Post("/V1.0/p-meta/events", headers, c.tamper_body ? "[1]" : "[]", "application/json");
    ASSERT_TRUE(res);
    const auto recorded = rig.endpoint.Requests();
    ASSERT_EQ(recorded.size(), 1u);
    if (c.why) {
      EXPECT_EQ(res->status, 401);
      EXPECT_FALSE(recorded[0].valid);
      EXPECT_NE(recorded[0].auth_error.find(c.why), std::string::npos) << recorded[0].auth_error;
    } else {
      EXPECT_EQ(res->status, 201);
      EXPECT_TRUE(recorded[0].valid) << recorded[0].auth_error;
    }
  }

  // The temporary secret changes under the agent: three rejections switch it to the keys of
  // conf.json, which the endpoint accepts.
  Settings changed = TestSettings();
  changed.temporary_credentials.secret = "TSK-rotated";
  rig.endpoint.ReplaceSettings(changed);
  rig.endpoint.ClearRequests();
  for (int i = 0; i < 3; ++i) {
    auto response = rig.Post("/V1.0/p-meta/metric-data", "[]");
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 401);
  }
  auto response = rig.Post("/V1.0/p-meta/metric-data", "[]");
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 201);
  const auto recorded = rig.endpoint.Requests();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].access_key, "TAK");
  EXPECT_EQ(recorded.back().access_key, "CAK");
  EXPECT_TRUE(recorded.back().valid);
}

// Anyone on this machine can send requests; only those answered as an agent's may fill the
// endpoint's memory and its record file with their bodies. The others are counted and listed.
TEST(Endpoint, KeepsBodiesOnlyOfRequestsAnsweredAsAnAgents) {
  Rig rig;
  ASSERT_GT(rig.port, 0);
  const std::string large = "[\"" + std::string(Endpoint::kMaxStoredBody - 4, 'x') + "\"]";  // 1 MiB
  const struct {
    const char* name;
    const char* path;
    const char* authorization;  // nullptr: none
  } cases[] = {
      {"unsigned", "/V1.0/p-meta/metric-data", nullptr},
      {"made-up signature", "/V1.0/p-meta/metric-data", "SDK-HMAC-SHA256 Access=CAK, SignedHeaders=host, Signature=00"},
      {"unknown access key", "/V1.0/p-meta/events", "SDK-HMAC-SHA256 Access=XAK, SignedHeaders=host, Signature=00"},
      {"unknown API path", "/V1.0/p-meta/no-such-route", nullptr},
      {"no API path at all", "/upload", nullptr},
  };
  constexpr int kPosts = 3;
  httplib::Client client("127.0.0.1", rig.port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.endpoint.ClearRequests();
    httplib::Headers headers;
    if (c.authorization != nullptr) headers.emplace("Authorization", c.authorization);
    for (int i = 0; i < kPosts; ++i) {
      auto res = client.Post(c.path, headers, large, "application/json");
      ASSERT_TRUE(res);
      EXPECT_NE(res->status / 100, 2);
    }
    const auto recorded = rig.endpoint.Requests();
    ASSERT_EQ(recorded.size(), static_cast<std::size_t>(kPosts));
    for (const auto& rec : recorded) {
      EXPECT_EQ(rec.path, c.path);
      EXPECT_FALSE(rec.valid);
      EXPECT_EQ(rec.body, "");
      EXPECT_FALSE(rec.body_truncated);
      EXPECT_EQ(rec.body_size, large.size());
    }
  }
  // The agent's own requests keep theirs, to a path the endpoint does not know too.
  for (const char* path : {"/V1.0/p-meta/events", "/V1.0/p-meta/no-such-route"}) {
    SCOPED_TRACE(path);
    rig.endpoint.ClearRequests();
    auto signed_post = rig.Post(path, R"([{"event_name":"e"}])");
    ASSERT_TRUE(signed_post.has_value()) << signed_post.error();
    const auto recorded = rig.endpoint.Requests(path);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(recorded[0].valid) << recorded[0].auth_error;
    EXPECT_EQ(recorded[0].body, R"([{"event_name":"e"}])");
  }

  // The record file holds no body of the others either, and the dashboard lists them as failed
  // signature checks.
  std::size_t recorded_bytes = 0;
  std::size_t lines = 0;
  for (const auto& rec : ReadRecordFile(rig.dir.Path() + "/record.jsonl")) {
    if (!rec.valid && rec.method == "POST") {
      recorded_bytes += rec.body.size();
      ++lines;
    }
  }
  EXPECT_EQ(lines, std::size(cases) * kPosts);
  EXPECT_EQ(recorded_bytes, 0u);
  auto view = ControlClient(rig.endpoint).Get("/_control/dashboard?since=0");
  ASSERT_TRUE(view);
  const auto state = core::json::Parse(view->body);
  ASSERT_TRUE(state.has_value()) << view->body;
  EXPECT_EQ((*state)["signature_failures"].size(), 3u * kPosts) << view->body;
}

TEST(Endpoint, TasksAreHandedOutOnceAndRepliesAreTakenIn) {
  Settings settings = TestSettings();
  settings.tasks = {ShellTask("1")};
  Misbehaviour failing_once;
  failing_once.status = 503;
  failing_once.times = 1;
  settings.misbehaviour["task/pull"] = failing_once;
  Rig rig(settings);
  ASSERT_GT(rig.port, 0);
  const std::string pull = "/V1.0/p-meta/task/pull/i-meta";

  // A pull the endpoint fails hands nothing out; the task waits for the next one.
  auto failed = rig.Post(pull, "");
  ASSERT_TRUE(failed.has_value()) << failed.error();
  EXPECT_EQ(failed->status, 503);

  const std::string task_json =
      R"({"task_id":"t-1","invocation_id":"inv-1","name":"n","description":"d","command":"RUN_SHELL",)"
      R"("cmd_meta":{"work_path":"/tmp","command":"echo \u003chi\u003e \u0026 done","task_id":"t-1",)"
      R"("invocation_id":"inv-1"},"cron":"","timeout":30,"type":"SHELL"})";
  auto first = rig.Post(pull, "");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "{\"tasks\":[" + task_json + "]}");
  EXPECT_EQ(rig.endpoint.Requests(pull).back().instance, "i-meta");

  auto second = rig.Post(pull, "");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->body, R"({"tasks":[]})");

  // Tasks queued through the control API come with the next pull.
  httplib::Client control = ControlClient(rig.endpoint);
  auto queued = control.Post("/_control/tasks", "[" + task_json + "]", "application/json");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 204);
  auto third = rig.Post(pull, "");
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(third->body, "{\"tasks\":[" + task_json + "]}");

  auto reply = rig.Post("/V1.0/p-meta/task/reply",
                        R"({"instance_id":"i-meta","tasks":[)"
                        R"({"task_id":"t-1","invocation_id":"inv-1","status":"RUNNING","err_no":"","output":""},)"
                        R"({"task_id":"t-2","invocation_id":"inv-2","status":"RUNNING","err_no":"","output":""},)"
                        R"({"task_id":"t-1","invocation_id":"inv-1","status":"SUCCEEDED","err_no":"",)"
                        R"("output":"{\"exit_code\":0,\"std_out\":\"hi\\n\",\"std_err\":\"\"}"}]})");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"succeeded_list":["inv-1","inv-2"],"failed_list":[]})");
  const auto replies = rig.endpoint.TaskReplies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].invocation_id, "inv-1");
  EXPECT_EQ(replies[0].status, "SUCCEEDED");
  EXPECT_EQ(replies[1].status, "RUNNING");

  // An older cycle's report that arrives after the final one does not undo the end.
  auto stale = rig.Post("/V1.0/p-meta/task/reply",
                        R"({"instance_id":"i-meta","tasks":[)"
                        R"({"task_id":"t-1","invocation_id":"inv-1","status":"CREATED","err_no":"","output":""},)"
                        R"({"task_id":"t-2","invocation_id":"inv-2","status":"FAILED","err_no":"","output":""}]})");
  ASSERT_TRUE(stale.has_value()) << stale.error();
  EXPECT_EQ(stale->status, 200);
  const auto after = rig.endpoint.TaskReplies();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].status, "SUCCEEDED");
  EXPECT_EQ(after[1].status, "FAILED");

  // The summary of the record file names every path and shows the task's output.
  const std::string summary = Summarize(ReadRecordFile(rig.dir.Path() + "/record.jsonl"));
  EXPECT_NE(summary.find("4\tPOST " + pull), std::string::npos) << summary;
  EXPECT_NE(summary.find("invocation inv-1 (task t-1): SUCCEEDED"), std::string::npos) << summary;
  EXPECT_NE(summary.find("std_out: hi"), std::string::npos) << summary;
}

TEST(Endpoint, SummaryShowsPluginSeriesAndEvents) {
  const auto post = [](const std::string& route, const std::string& body) {
    RecordedRequest rec;
    rec.method = "POST";
    rec.path = "/V1.0/p/" + route;
    rec.route = route;
    rec.body = body;
    rec.status = 201;
    return rec;
  };
  const std::string dims = R"("namespace":"AGT.OVK","dimensions":[{"name":"instance_id","value":"i"}])";
  const std::vector<RecordedRequest> requests = {
      post("metric-data", "[{\"metric\":{" + dims + R"(,"metric_name":"cpu_usage"},"ttl":172800,"collect_time":60000,"value":5,"unit":"%"},)" +
                              "{\"metric\":{" + dims + R"(,"metric_name":"id_1","extra_info":{"origin_metric_name":"disk_free","metric_prefix":"C:"}},)" +
                              R"("ttl":172800,"collect_time":60000,"value":3,"unit":"GB"},)" +
                              "{\"metric\":{" + dims + R"(,"metric_name":"C_disk_free"},"ttl":172800,"collect_time":60000,"value":3,"unit":"GB"}])"),
      post("metric-data", "[{\"metric\":{" + dims + R"(,"metric_name":"queue_depth"},"ttl":172800,"collect_time":1,"value":4,"unit":""},)" +
                              "{\"metric\":{" + dims + R"(,"metric_name":"id_2","extra_info":{"origin_metric_name":"plugin.b","metric_prefix":"x"}},)" +
                              R"("ttl":172800,"collect_time":1,"value":2.5,"unit":""}])"),
      post("metric-data", "[{\"metric\":{" + dims + R"(,"metric_name":"queue_depth"},"ttl":172800,"collect_time":2,"value":6,"unit":""}])"),
      post("events", R"([{"event_name":"disk full","time":7,"detail":{"content":"95% used","resource_name":"/",)"
                     R"("event_state":"alarm","event_level":"major","event_user":"root"}}])"),
  };
  const std::string summary = Summarize(requests);
  EXPECT_NE(summary.find("  plugin.b[x] = 2.5 (collect_time 1)\n  queue_depth = 6 (collect_time 2)\nEvents received"),
            std::string::npos)
      << summary;
  // The agent's own series, hashed or legacy, are not plugin series.
  EXPECT_EQ(summary.find("disk_free[C:] ="), std::string::npos) << summary;
  EXPECT_EQ(summary.find("C_disk_free ="), std::string::npos) << summary;
  EXPECT_NE(summary.find("Events received: 1; the latest:\n  disk full at 7 [alarm/major] 95% used\n"),
            std::string::npos)
      << summary;
}

// The summary follows the disk series of the aggregated posts and shows the latest inventory.
TEST(Endpoint, SummaryShowsDiskSpaceAndTheLatestInventory) {
  const auto rec = [](std::string route, std::string body) {
    RecordedRequest r;
    r.method = "POST";
    r.path = "/V1.0/p/" + route;
    r.route = std::move(route);
    r.body = std::move(body);
    r.status = 201;
    return r;
  };
  const auto disk = [](const char* mount, double free, double used) {
    return std::string(R"({"metric":{"namespace":"AGT.OVK","dimensions":[],"metric_name":"h1","extra_info":)"
                       R"({"origin_metric_name":"disk_free","metric_prefix":")") +
           mount + R"("}},"ttl":172800,"collect_time":60000,"value":)" + std::to_string(free) + R"(,"unit":"GB"},)" +
           R"({"metric":{"namespace":"AGT.OVK","dimensions":[],"metric_name":"h2","extra_info":)"
           R"({"origin_metric_name":"disk_usedPercent","metric_prefix":")" +
           mount + R"("}},"ttl":172800,"collect_time":60000,"value":)" + std::to_string(used) + R"(,"unit":"%"})";
  };
  const std::string spin_cmdline(5000, 'c');
  const std::vector<RecordedRequest> requests = {
      rec("metric-data", "[" + disk("/", 20.5, 60) + "," + disk("/data", 1, 99) + "]"),
      rec("metric-data", "[" + disk("/", 20.25, 61.5) + "]"),
      rec("process-info", R"({"instance_id":"i","processes":[{"process_hashid":"old","info":{"pid":1,"name":"old",)"
                          R"("status":true,"cmdline":"","create_time":1}}]})"),
      rec("process-info", R"({"instance_id":"i","processes":[{"process_hashid":"h","info":{"pid":200,"name":"gone",)"
                          R"("status":false,"cmdline":"","create_time":0}}]})"),
      rec("process-info", R"({"instance_id":"i","processes":[{"process_hashid":"h","info":{"pid":200,"name":"gone",)"
                          R"("status":false,"cmdline":"","create_time":0}}]})"),
      rec("process-info", R"({"instance_id":"i","processes":[{"process_hashid":"abc","info":{"pid":4242,"name":)"
                          R"("spin\u001b","status":true,"cmdline":")" +
                              spin_cmdline + R"(","create_time":1700000000000}}]})"),
  };
  const std::string summary = Summarize(requests);
  EXPECT_NE(summary.find("  /: disk_free 20.25 GB, disk_usedPercent 61.50 % (2 points, free 20.25 .. 20.50 GB)\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("  /data: disk_free 1.00 GB, disk_usedPercent 99.00 % (1 points"), std::string::npos);
  EXPECT_NE(summary.find("Latest process inventory (2 received, status 201):\n"
                         "  1. pid 4242 spin? (hash abc, started 1700000000000 ms, command line 5000 bytes)\n"
                         "     " + std::string(160, 'c') + " ... (5000 bytes)\n"),
            std::string::npos)
      << summary;
  EXPECT_EQ(summary.find("pid 1 old"), std::string::npos);
  EXPECT_NE(summary.find("Vanished enabled processes reported: [pid 200 gone] x2\n"), std::string::npos);

  EXPECT_NE(Summarize({}).find("No disk metrics received.\nNo process inventory received.\n"), std::string::npos);
}

// Misbehaviour that breaks the connection or floods the answer, as the agent's transport meets it:
// each ends the exchange with an error, except a generated body within the transport's limit.
TEST(Endpoint, MisbehaviourCutsResetsAndFloodsAnswers) {
  Rig rig;
  ASSERT_GT(rig.port, 0);
  httplib::Client control = ControlClient(rig.endpoint);
  const std::string path = "/V1.0/p-meta/heartbeat";
  const struct {
    const char* name;
    const char* misbehaviour;
    const char* error;  // part of the transport's error; empty: the exchange succeeds
    std::size_t body_size;
  } cases[] = {
      {"cut after five bytes", R"({"cut_after_bytes":5})", "transfer closed", 0},
      {"reset after five bytes", R"({"cut_after_bytes":5,"reset":true})", "reset by peer", 0},
      {"reset before the body", R"({"reset":true})", "reset by peer", 0},
      {"filler beyond the transport's limit", R"({"body_bytes":20971520})", "exceeds", 0},
      {"filler within the limit", R"({"body_bytes":1000})", "", 1000},
      {"chunked filler beyond the limit", R"({"body_bytes":20971520,"chunked":true})", "exceeds", 0},
      {"chunked filler within the limit", R"({"body_bytes":200000,"chunked":true})", "", 200000},
      {"chunked answer cut short", R"({"body_bytes":200000,"chunked":true,"cut_after_bytes":100000})",
       "transfer closed", 0},
      // "caf\xe9": one byte for the accented letter, which is no UTF-8.
      {"body in Latin-1", R"({"body":"caf\u00e9","body_latin1":true})", "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = control.Post("/_control/misbehaviour", std::string(R"({"heartbeat":)") + c.misbehaviour + "}",
                            "application/json");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 204) << set->body;
    auto answer = rig.Post(path, "{}");
    if (*c.error == '\0') {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body.size(), c.body_size);
      EXPECT_FALSE(core::json::Parse(answer->body).has_value());
    } else {
      ASSERT_FALSE(answer.has_value()) << answer->body;
      EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
  }
  // Every exchange was recorded; `since` gives those after a given one.
  const auto recorded = rig.endpoint.Requests(path);
  ASSERT_EQ(recorded.size(), std::size(cases));
  auto newer = control.Get("/_control/requests?path=" + path + "&since=" + std::to_string(recorded[2].seq));
  ASSERT_TRUE(newer);
  auto listed = core::json::Parse(newer->body);
  ASSERT_TRUE(listed.has_value()) << newer->body;
  EXPECT_EQ(listed->size(), std::size(cases) - 3);
  EXPECT_EQ(control.Get("/_control/requests?since=x")->status, 400);

  // Only the misbehaviour was replaced: the other settings hold.
  auto settings = control.Get("/_control/settings");
  ASSERT_TRUE(settings);
  EXPECT_NE(settings->body.find("\"uuid\":\"i-meta\""), std::string::npos) << settings->body;

  for (const char* bad : {R"({"no-such-route":{}})", R"({"heartbeat":{"cut_after_bytes":-2}})",
                          R"({"heartbeat":{"body_bytes":-1}})", "[]"}) {
    auto refused = control.Post("/_control/misbehaviour", bad, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << bad;
  }
}

TEST(Endpoint, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  const std::string cert = dir.Path() + "/cert.pem";
  const std::string key = dir.Path() + "/key.pem";
  ASSERT_TRUE(agent::testing::WriteSelfSignedCert(cert, key));
  EndpointOptions options{.bind_address = "127.0.0.1", .port = 0, .no_auth = false, .keep_per_path = 10,
                          .record_file = "", .verbose = false, .web_dir = "", .chart_js = "", .tls_cert = cert,
                          .tls_key = key, .control_token_file = "", .limits = {}};
  Endpoint endpoint(TestSettings(), options);
  auto port = endpoint.Start();
  ASSERT_TRUE(port.has_value()) << port.error();

  httplib::SSLClient tls("127.0.0.1", *port);
  tls.set_ca_cert_path(cert.c_str());
  tls.enable_server_certificate_verification(true);
  auto summary = tls.Get("/_control/summary", {{std::string(kControlTokenHeader), endpoint.ControlToken()}});
  ASSERT_TRUE(summary) << httplib::to_string(summary.error());
  EXPECT_EQ(summary->status, 200);
  httplib::Client plain("127.0.0.1", *port);
  EXPECT_FALSE(plain.Get("/_control/summary"));

  options.tls_cert = dir.Path() + "/missing.pem";
  Endpoint broken(TestSettings(), options);
  auto refused = broken.Start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "cannot load the TLS certificate or key");
}

TEST(Endpoint, RefusesAddressesOutsideLoopbackAndBrokenSettings) {
  for (const char* address : {"0.0.0.0", "192.168.1.10", "::", "example.com"}) {
    EndpointOptions options;
    options.bind_address = address;
    options.port = 0;
    Endpoint e(Settings{}, options);
    EXPECT_FALSE(e.Start().has_value()) << address;
  }
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"assist_switch":true,"agent_status":{"vyn_config":"{\"enable\":false}"}})", true},
      {R"({"misbehaviour":{"metric-data":{"status":500,"broken_body":true}}})", true},
      {R"({"misbehaviour":{"no-such-route":{"status":500}}})", false},
      {R"({"assist_switch":"yes"})", false},
      {R"({"tasks":[{"timeout":"60"}]})", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSettings(c.text).has_value(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace agent::tools::endpoint
