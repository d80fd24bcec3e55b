#include "endpoint/web.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <string>

#include "core/json/json.h"
#include "endpoint/endpoint.h"
#include "support/temp_dir.h"

namespace agent::tools::endpoint {
namespace {

using agent::testing::TempDir;
using core::json::Json;

TEST(ControlAccess, OnlyThisMachineAndThePagesOwnOrigin) {
  const struct {
    const char* name;
    const char* peer;
    const char* method;
    std::vector<std::pair<const char*, const char*>> headers;
    bool allowed;
  } cases[] = {
      {"script on this machine", "127.0.0.1", "GET", {{"Host", "127.0.0.1:18080"}}, true},
      {"no Host header", "127.0.0.1", "GET", {}, true},
      {"IPv6 loopback", "::1", "GET", {{"Host", "[::1]:18080"}}, true},
      {"IPv4-mapped loopback", "::ffff:127.0.0.5", "GET", {{"Host", "localhost:1"}}, true},
      {"the page itself", "127.0.0.1", "POST",
       {{"Host", "127.0.0.1:18080"}, {"Origin", "http://127.0.0.1:18080"}, {"Sec-Fetch-Site", "same-origin"},
        {"Content-Type", "application/json"}},
       true},
      {"peer outside loopback", "192.168.1.7", "GET", {{"Host", "127.0.0.1:18080"}}, false},
      {"rebound host name", "127.0.0.1", "GET", {{"Host", "evil.example:18080"}}, false},
      {"page of another origin", "127.0.0.1", "POST",
       {{"Host", "127.0.0.1:18080"}, {"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
       false},
      {"page of another port", "127.0.0.1", "GET", {{"Host", "127.0.0.1:18080"}, {"Origin", "http://127.0.0.1:9"}},
       false},
      {"cross-site fetch without Origin", "127.0.0.1", "GET",
       {{"Host", "127.0.0.1:18080"}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"form post", "127.0.0.1", "POST", {{"Host", "127.0.0.1:18080"}, {"Content-Type", "text/plain"}}, false},
      {"post without type", "127.0.0.1", "POST", {{"Host", "127.0.0.1:18080"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req;
    req.remote_addr = c.peer;
    req.method = c.method;
    for (const auto& [name, value] : c.headers) req.headers.emplace(name, value);
    EXPECT_EQ(!RefusalOfControl(req).has_value(), c.allowed);
  }
  EXPECT_EQ(HostOfHeader("[::1]:80"), "::1");
  EXPECT_EQ(HostOfHeader("127.0.0.1"), "127.0.0.1");
}

struct Served {
  explicit Served(bool with_web = true)
      : endpoint(Settings{}, EndpointOptions{.bind_address = "127.0.0.1", .port = 0, .no_auth = false,
                                             .keep_per_path = 50, .record_file = "", .verbose = false,
                                             .web_dir = with_web ? AGENT_SOURCE_DIR "/tools/endpoint/web" : "",
                                             .chart_js = with_web ? WriteChart(dir) : "", .tls_cert = "",
                                             .tls_key = "", .limits = {}}),
        client("127.0.0.1", endpoint.Start().value_or(0)) {}

  static std::string WriteChart(const TempDir& d) {
    const std::string path = d.Path() + "/chart.min.js";
    std::ofstream(path) << "window.Chart = function () {};";
    return path;
  }

  httplib::Result PostJson(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
    return client.Post(path.c_str(), headers, body, "application/json");
  }

  TempDir dir;
  Endpoint endpoint;
  httplib::Client client;
};

TEST(DashboardPage, FilesComeWithAPolicyThatKeepsThePageToItsOwnOrigin) {
  Served served;
  const struct {
    const char* path;
    const char* type;
    const char* holds;
  } files[] = {
      {"/", "text/html; charset=utf-8", "<script src=\"/dashboard.js\" defer>"},
      {"/dashboard.js", "text/javascript; charset=utf-8", "textContent"},
      {"/dashboard.css", "text/css; charset=utf-8", ".chart-card"},
      {"/lib/chart.min.js", "text/javascript; charset=utf-8", "window.Chart"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    auto res = served.client.Get(f.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), f.type);
    EXPECT_NE(res->body.find(f.holds), std::string::npos);
    const std::string policy = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  // The page never builds markup from text.
  EXPECT_EQ(served.client.Get("/dashboard.js")->body.find("innerHTML"), std::string::npos);

  EXPECT_EQ(served.client.Post("/", "", "text/plain")->status, 405);
  EXPECT_EQ(served.client.Get("/", {{"Host", "evil.example"}})->status, 403);
  EXPECT_NE(served.client.Get("/../endpoint.cc")->status, 200);
  EXPECT_TRUE(served.endpoint.Requests("/").empty());  // page requests are not agent traffic

  Served bare(false);
  EXPECT_EQ(bare.client.Get("/")->status, 404);
}

TEST(DashboardPage, FormQueuesShellTasksAndCancelsThem) {
  Served served;
  const struct {
    const char* body;
    int status;
  } forms[] = {
      {R"({"command":"","work_path":"/tmp","timeout":60})", 400},
      {R"({"command":"true","work_path":"/tmp","timeout":0})", 400},
      {R"({"command":"true","work_path":"/tmp","timeout":604801})", 400},
      {R"({"command":"true","work_path":"/tmp","timeout":"60"})", 400},
      {R"({"command":"a\u0000b","work_path":"/tmp","timeout":60})", 400},
      {R"({"command":"true","work_path":"/tmp\n","timeout":60})", 400},
      {"{", 400},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.body);
    auto res = served.PostJson("/_control/shell-task", f.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, f.status) << res->body;
  }
  // A page of another origin cannot queue anything.
  EXPECT_EQ(served.PostJson("/_control/shell-task", R"({"command":"id","timeout":60})",
                            {{"Origin", "http://evil.example"}})
                ->status,
            403);
  EXPECT_EQ(served.client.Post("/_control/shell-task", R"({"command":"id","timeout":60})", "text/plain")->status, 403);
  EXPECT_TRUE(served.endpoint.PendingTasks().empty());

  auto queued = served.PostJson("/_control/shell-task",
                                R"({"command":"echo \"<b>\"\nuname","work_path":"/tmp","timeout":60,"cron":"*/5 * * * * *"})");
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 201) << queued->body;
  const Json ids = Json::parse(queued->body);
  auto cancel = served.PostJson("/_control/cancel", Json{{"invocation_id", ids["invocation_id"]}}.dump());
  ASSERT_TRUE(cancel);
  ASSERT_EQ(cancel->status, 201) << cancel->body;
  EXPECT_EQ(served.PostJson("/_control/cancel", R"({"invocation_id":""})")->status, 400);

  const auto pending = served.endpoint.PendingTasks();
  ASSERT_EQ(pending.size(), 2u);
  const PulledTask& shell = pending[0];
  EXPECT_EQ(shell.invocation_id, ids["invocation_id"]);
  EXPECT_EQ(shell.task_id, ids["task_id"]);
  EXPECT_EQ(shell.command, "RUN_SHELL");
  EXPECT_EQ(shell.cmd_meta.command, "echo \"<b>\"\nuname");
  EXPECT_EQ(shell.cmd_meta.work_path, "/tmp");
  EXPECT_EQ(shell.cmd_meta.invocation_id, shell.invocation_id);
  EXPECT_EQ(shell.cmd_meta.task_id, shell.task_id);
  EXPECT_EQ(shell.cron, "*/5 * * * * *");
  EXPECT_EQ(shell.timeout, 60);
  const PulledTask& stop = pending[1];
  EXPECT_EQ(stop.command, "CANCEL");
  EXPECT_EQ(stop.cmd_meta.invocation_id, shell.invocation_id);
  EXPECT_EQ(stop.cmd_meta.task_id, shell.task_id);
  EXPECT_NE(stop.invocation_id, shell.invocation_id);

  // The page's view lists both, and answers in JSON that cannot be read as markup.
  auto view = served.client.Get("/_control/dashboard?since=0");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, 200);
  EXPECT_EQ(view->body.find('<'), std::string::npos);
  const Json state = Json::parse(view->body);
  ASSERT_EQ(state["tasks"].size(), 2u);
  EXPECT_EQ(state["tasks"][1]["state"], "QUEUED");
  EXPECT_EQ(state["tasks"][0]["target"], shell.invocation_id);
  EXPECT_EQ(served.client.Get("/_control/dashboard?since=x")->status, 400);
}

}  // namespace
}  // namespace agent::tools::endpoint
