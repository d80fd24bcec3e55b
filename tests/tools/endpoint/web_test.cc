#include "endpoint/web.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json/json.h"
#include "endpoint/control_token.h"
#include "endpoint/endpoint.h"
#include "support/certificates.h"
#include "support/temp_dir.h"

namespace agent::tools::endpoint {
namespace {

using agent::testing::TempDir;
using core::json::Json;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ControlAccess, OnlyThisMachineThePagesOwnOriginAndTheTokenHolder) {
  const struct {
    const char* name;
    const char* peer;
    const char* method;
    const char* scheme;
    std::vector<std::pair<const char*, const char*>> headers;  // the token is added unless named here
    bool page_allowed;
    bool control_allowed;
  } cases[] = {
      {"script on this machine", "127.0.0.1", "GET", "http", {{"Host", "127.0.0.1:18080"}}, true, true},
      {"no Host header", "127.0.0.1", "GET", "http", {}, true, true},
      {"IPv6 loopback", "::1", "GET", "http", {{"Host", "[::1]:18080"}}, true, true},
      {"IPv4-mapped loopback", "::ffff:127.0.0.5", "GET", "http", {{"Host", "localhost:1"}}, true, true},
      {"the page itself", "127.0.0.1", "POST", "http",
       {{"Host", "127.0.0.1:18080"}, {"Origin", "http://127.0.0.1:18080"}, {"Sec-Fetch-Site", "same-origin"},
        {"Content-Type", "application/json"}},
       true, true},
      {"the page itself over HTTPS", "127.0.0.1", "POST", "https",
       {{"Host", "127.0.0.1:18080"}, {"Origin", "https://127.0.0.1:18080"}, {"Sec-Fetch-Site", "same-origin"},
        {"Content-Type", "application/json"}},
       true, true},
      {"plain HTTP origin on an HTTPS endpoint", "127.0.0.1", "POST", "https",
       {{"Host", "127.0.0.1:18080"}, {"Origin", "http://127.0.0.1:18080"}, {"Content-Type", "application/json"}},
       false, false},
      {"HTTPS origin on a plain endpoint", "127.0.0.1", "GET", "http",
       {{"Host", "127.0.0.1:18080"}, {"Origin", "https://127.0.0.1:18080"}},
       false, false},
      {"peer outside loopback", "192.168.1.7", "GET", "http", {{"Host", "127.0.0.1:18080"}}, false, false},
      {"rebound host name", "127.0.0.1", "GET", "http", {{"Host", "evil.example:18080"}}, false, false},
      {"page of another origin", "127.0.0.1", "POST", "http",
       {{"Host", "127.0.0.1:18080"}, {"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
       false, false},
      {"page of another port", "127.0.0.1", "GET", "http",
       {{"Host", "127.0.0.1:18080"}, {"Origin", "http://127.0.0.1:9"}}, false, false},
      {"cross-site fetch without Origin", "127.0.0.1", "GET", "http",
       {{"Host", "127.0.0.1:18080"}, {"Sec-Fetch-Site", "cross-site"}},
       false, false},
      {"form post", "127.0.0.1", "POST", "http", {{"Host", "127.0.0.1:18080"}, {"Content-Type", "text/plain"}},
       false, false},
      {"post without type", "127.0.0.1", "POST", "http", {{"Host", "127.0.0.1:18080"}}, false, false},
      // Every other header right: another user of this machine, who cannot read the token.
      {"no token", "127.0.0.1", "POST", "http",
       {{"Host", "127.0.0.1:18080"}, {"Content-Type", "application/json"}, {"X-Control-Token", nullptr}},
       true, false},
      {"empty token", "127.0.0.1", "POST", "http",
       {{"Host", "127.0.0.1:18080"}, {"Content-Type", "application/json"}, {"X-Control-Token", ""}},
       true, false},
      {"wrong token of the right length", "127.0.0.1", "POST", "http",
       {{"Host", "127.0.0.1:18080"},
        {"Content-Type", "application/json"},
        {"X-Control-Token", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdee"}},
       true, false},
      {"the token's first half", "127.0.0.1", "GET", "http",
       {{"Host", "127.0.0.1:18080"}, {"X-Control-Token", "0123456789abcdef0123456789abcdef"}}, true, false},
      {"the token and more", "127.0.0.1", "GET", "http",
       {{"Host", "127.0.0.1:18080"},
        {"X-Control-Token", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"}},
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req;
    req.remote_addr = c.peer;
    req.method = c.method;
    bool token_named = false;
    for (const auto& [name, value] : c.headers) {
      if (std::string_view(name) == kControlTokenHeader) {
        token_named = true;
        if (value == nullptr) continue;
      }
      req.headers.emplace(name, value);
    }
    if (!token_named) req.headers.emplace(std::string(kControlTokenHeader), kToken);
    EXPECT_EQ(!RefusalOfPage(req, c.scheme).has_value(), c.page_allowed);
    EXPECT_EQ(!RefusalOfControl(req, c.scheme, kToken).has_value(), c.control_allowed);
  }
  // Two tokens, the right one among them, are refused.
  httplib::Request twice;
  twice.remote_addr = "127.0.0.1";
  twice.method = "GET";
  twice.headers.emplace(std::string(kControlTokenHeader), "x");
  twice.headers.emplace(std::string(kControlTokenHeader), kToken);
  EXPECT_TRUE(RefusalOfControl(twice, "http", kToken).has_value());
  EXPECT_EQ(HostOfHeader("[::1]:80"), "::1");
  EXPECT_EQ(HostOfHeader("127.0.0.1"), "127.0.0.1");
}

TEST(ControlToken, FreshFromTheRandomSourceAndComparedWhole) {
  const std::string a = NewControlToken();
  const std::string b = NewControlToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(SameToken(a, a));
  EXPECT_FALSE(SameToken(b, a));
  EXPECT_FALSE(SameToken("", ""));  // an endpoint without a token lets nobody in
  EXPECT_FALSE(SameToken(a.substr(0, 63), a));
}

struct Served {
  explicit Served(bool with_web = true)
      : endpoint(Settings{}, EndpointOptions{.bind_address = "127.0.0.1", .port = 0, .no_auth = false,
                                             .keep_per_path = 50, .record_file = "", .verbose = false,
                                             .web_dir = with_web ? AGENT_SOURCE_DIR "/tools/endpoint/web" : "",
                                             .chart_js = with_web ? WriteChart(dir) : "", .tls_cert = "",
                                             .tls_key = "", .control_token_file = "", .limits = {}}),
        client("127.0.0.1", endpoint.Start().value_or(0)) {
    client.set_default_headers({{std::string(kControlTokenHeader), endpoint.ControlToken()}});
  }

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

// A request to every part of the control API with every header right but the token changes
// nothing and tells nothing.
TEST(ControlApi, RefusesCallersWithoutTheTokenAndChangesNothing) {
  Served served;
  const auto settings_before = served.client.Get("/_control/settings");
  ASSERT_TRUE(settings_before);
  ASSERT_EQ(settings_before->status, 200);

  const struct {
    const char* method;
    const char* path;
    const char* body;
  } routes[] = {
      {"POST", "/_control/shell-task", R"({"command":"id > /tmp/proof","work_path":"/tmp","timeout":60})"},
      {"POST", "/_control/cancel", R"({"invocation_id":"inv-1"})"},
      {"POST", "/_control/tasks", R"([{"task_id":"t","invocation_id":"i","command":"RUN_SHELL","timeout":60,)"
                                  R"("cmd_meta":{"command":"id > /tmp/proof","work_path":"/tmp"}}])"},
      {"POST", "/_control/settings", R"({"assist_switch":false})"},
      {"POST", "/_control/misbehaviour", R"({"heartbeat":{"status":500}})"},
      {"DELETE", "/_control/requests", nullptr},
      {"GET", "/_control/requests", nullptr},
      {"GET", "/_control/settings", nullptr},
      {"GET", "/_control/tasks", nullptr},
      {"GET", "/_control/summary", nullptr},
      {"GET", "/_control/dashboard?since=0", nullptr},
  };
  const std::string origin = "http://127.0.0.1:" + std::to_string(served.endpoint.Port());
  const std::string wrong = std::string(served.endpoint.ControlToken()).replace(10, 1, "x");
  for (const char* token : {static_cast<const char*>(nullptr), "", wrong.c_str()}) {
    httplib::Client stranger("127.0.0.1", served.endpoint.Port());
    httplib::Headers headers = {{"Origin", origin}, {"Sec-Fetch-Site", "same-origin"}};
    if (token != nullptr) headers.emplace(std::string(kControlTokenHeader), token);
    for (const auto& r : routes) {
      SCOPED_TRACE(std::string(r.method) + " " + r.path + " with token \"" + (token ? token : "(none)") + "\"");
      httplib::Request req;
      req.method = r.method;
      req.path = r.path;
      req.headers = headers;
      if (r.body != nullptr) {
        req.body = r.body;
        req.headers.emplace("Content-Type", "application/json");
      }
      auto res = stranger.send(req);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403);
      EXPECT_EQ(res->body, R"({"error":"the control token is missing or wrong"})");
    }
  }
  EXPECT_TRUE(served.endpoint.PendingTasks().empty());
  const auto settings_after = served.client.Get("/_control/settings");
  ASSERT_TRUE(settings_after);
  EXPECT_EQ(settings_after->body, settings_before->body);
  const auto view = served.client.Get("/_control/dashboard?since=0");
  ASSERT_TRUE(view);
  EXPECT_TRUE(Json::parse(view->body)["tasks"].empty()) << view->body;

  // The very same request with the token is taken.
  auto queued = served.PostJson("/_control/shell-task", routes[0].body, {{"Origin", origin}});
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 201) << queued->body;
  EXPECT_EQ(served.endpoint.PendingTasks().size(), 1u);
}

struct Ran {
  int status = -1;
  std::string output;
};

// Runs a shell command line; its output and exit status.
Ran RunShell(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) ran.output.append(buffer, n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// The token file is new, only its owner's, whatever the umask; another user of this machine can
// read neither it nor anything through the control API.
TEST(ControlApi, AnotherUserCanNeitherReadTheTokenNorQueueATask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (RunShell("command -v setpriv").status != 0) GTEST_SKIP() << "needs setpriv";
  TempDir dir;
  // Anyone may enter the folder, so only the file's own mode keeps the token.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string token_file = dir.Path() + "/control-token";
  EndpointOptions options{.bind_address = "127.0.0.1", .port = 0, .no_auth = false, .keep_per_path = 10,
                          .record_file = "", .verbose = false, .web_dir = "", .chart_js = "", .tls_cert = "",
                          .tls_key = "", .control_token_file = token_file, .limits = {}};
  Endpoint endpoint(Settings{}, options);
  const mode_t umask_before = ::umask(0);
  auto port = endpoint.Start();
  ::umask(umask_before);
  ASSERT_TRUE(port.has_value()) << port.error();

  struct stat st {};
  ASSERT_EQ(::lstat(token_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string written;
  std::getline(std::ifstream(token_file), written);
  EXPECT_EQ(written, endpoint.ControlToken());

  // A POST with every header right; the token header only when the script is given one.
  const std::string script = dir.Path() + "/post.sh";
  std::ofstream(script) << R"(port=$1
body='{"command":"id > /tmp/proof","work_path":"/tmp","timeout":60}'
lines=("POST /_control/shell-task HTTP/1.1" "Host: 127.0.0.1:$port" "Origin: http://127.0.0.1:$port"
      "Sec-Fetch-Site: same-origin" "Content-Type: application/json" "Content-Length: ${#body}" "Connection: close")
[ -n "$2" ] && lines+=("X-Control-Token: $2")
exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 9
printf '%s\r\n' "${lines[@]}" "" >&3
printf '%s' "$body" >&3
head -n 1 <&3
)";
  ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

  const Ran read = RunShell(as_nobody + "/bin/cat " + token_file);
  EXPECT_NE(read.status, 0);
  EXPECT_NE(read.output.find("Permission denied"), std::string::npos) << read.output;
  EXPECT_EQ(read.output.find(endpoint.ControlToken()), std::string::npos);

  const Ran refused = RunShell(as_nobody + "/bin/bash " + script + " " + std::to_string(*port));
  EXPECT_EQ(refused.status, 0) << refused.output;
  EXPECT_TRUE(refused.output.starts_with("HTTP/1.1 403")) << refused.output;
  EXPECT_TRUE(endpoint.PendingTasks().empty());

  // The same request from the same user with the token is taken: only the token was missing.
  const Ran taken =
      RunShell(as_nobody + "/bin/bash " + script + " " + std::to_string(*port) + " " + endpoint.ControlToken());
  EXPECT_TRUE(taken.output.starts_with("HTTP/1.1 201")) << taken.output;
  EXPECT_EQ(endpoint.PendingTasks().size(), 1u);

  endpoint.Stop();
  EXPECT_FALSE(std::filesystem::exists(token_file));  // removed with the endpoint
}

// Whatever is at the token file's path already, even a dangling link, is never written through:
// the endpoint does not start.
TEST(ControlApi, TokenFileIsNeverOneThatAlreadyExists) {
  TempDir dir;
  const std::string target = dir.Path() + "/target";
  const struct {
    const char* name;
    bool target_exists;
    bool link;
  } cases[] = {
      {"a file", true, false},
      {"a link to a file", true, true},
      {"a link to nothing", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(target);
    if (c.target_exists) std::ofstream(target) << "kept";
    const std::string token_file = dir.Path() + "/token-" + std::to_string(&c - cases);
    if (c.link) {
      std::filesystem::create_symlink(target, token_file);
    } else {
      std::filesystem::copy_file(target, token_file);
    }
    EndpointOptions options{.bind_address = "127.0.0.1", .port = 0, .no_auth = false, .keep_per_path = 10,
                            .record_file = "", .verbose = false, .web_dir = "", .chart_js = "", .tls_cert = "",
                            .tls_key = "", .control_token_file = token_file, .limits = {}};
    Endpoint endpoint(Settings{}, options);
    auto started = endpoint.Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().find("cannot create the control token file"), std::string::npos) << started.error();
    if (c.target_exists) {
      std::string content;
      std::getline(std::ifstream(token_file), content);
      EXPECT_EQ(content, "kept");
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    endpoint.Stop();
    EXPECT_TRUE(std::filesystem::is_symlink(token_file) || std::filesystem::exists(token_file));
  }

  // An endpoint that cannot have its port leaves no token file behind.
  EndpointOptions any_port;
  any_port.port = 0;
  Endpoint first(Settings{}, any_port);
  auto taken = first.Start();
  ASSERT_TRUE(taken.has_value()) << taken.error();
  const std::string token_file = dir.Path() + "/token-of-the-second";
  EndpointOptions options{.bind_address = "127.0.0.1", .port = *taken, .no_auth = false, .keep_per_path = 10,
                          .record_file = "", .verbose = false, .web_dir = "", .chart_js = "", .tls_cert = "",
                          .tls_key = "", .control_token_file = token_file, .limits = {}};
  Endpoint second(Settings{}, options);
  EXPECT_FALSE(second.Start().has_value());
  EXPECT_FALSE(std::filesystem::exists(token_file));
}

// Served over HTTPS, the page's own requests come from an https origin, and are taken.
TEST(DashboardPage, WorksOverHttps) {
  TempDir dir;
  const std::string cert = dir.Path() + "/cert.pem";
  const std::string key = dir.Path() + "/key.pem";
  ASSERT_TRUE(agent::testing::WriteSelfSignedCert(cert, key));
  EndpointOptions options{.bind_address = "127.0.0.1", .port = 0, .no_auth = false, .keep_per_path = 10,
                          .record_file = "", .verbose = false, .web_dir = AGENT_SOURCE_DIR "/tools/endpoint/web",
                          .chart_js = "", .tls_cert = cert, .tls_key = key, .control_token_file = "", .limits = {}};
  Endpoint endpoint(Settings{}, options);
  auto port = endpoint.Start();
  ASSERT_TRUE(port.has_value()) << port.error();
  httplib::SSLClient page("127.0.0.1", *port);
  page.set_ca_cert_path(cert.c_str());
  page.enable_server_certificate_verification(true);
  const std::string host = "127.0.0.1:" + std::to_string(*port);
  const httplib::Headers from_page = {{"Origin", "https://" + host},
                                      {"Sec-Fetch-Site", "same-origin"},
                                      {std::string(kControlTokenHeader), endpoint.ControlToken()}};

  auto index = page.Get("/", {{"Sec-Fetch-Site", "none"}});
  ASSERT_TRUE(index) << httplib::to_string(index.error());
  EXPECT_EQ(index->status, 200);
  auto view = page.Get("/_control/dashboard?since=0", from_page);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, 200) << view->body;
  const std::string form = R"({"command":"uname","work_path":"/tmp","timeout":60})";
  auto queued = page.Post("/_control/shell-task", from_page, form, "application/json");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 201) << queued->body;
  const Json ids = Json::parse(queued->body);
  auto cancel = page.Post("/_control/cancel", from_page, Json{{"invocation_id", ids["invocation_id"]}}.dump(),
                          "application/json");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 201) << cancel->body;
  EXPECT_EQ(endpoint.PendingTasks().size(), 2u);

  // A page served over plain HTTP under the same host and port is another origin.
  auto other = page.Post("/_control/shell-task",
                         {{"Origin", "http://" + host}, {std::string(kControlTokenHeader), endpoint.ControlToken()}},
                         form, "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
  EXPECT_EQ(endpoint.PendingTasks().size(), 2u);
}

}  // namespace
}  // namespace agent::tools::endpoint
