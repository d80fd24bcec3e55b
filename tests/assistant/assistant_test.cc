#include "assistant/assistant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "assistant/task/cycles.h"
#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/http/transport.h"
#include "platform/build_info.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/processes.h"
#include "support/fake_endpoint.h"
#include "support/log_capture.h"
#include "support/memory_files.h"
#include "support/test_launcher.h"
#include "support/thread_refusal.h"

namespace agent::assistant {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeEndpoint;
using testing::LogCapture;
using testing::Reply;
using testing::WaitFor;

constexpr const char* kHeartbeatPath = "/V1.0/proj/heartbeat";
constexpr const char* kPullPath = "/V1.0/proj/task/pull/inst";
constexpr const char* kReplyPath = "/V1.0/proj/task/reply";
constexpr const char* kAccess = "ASSISTACCESSKEY";
constexpr const char* kSecret = "assist-secret-key";
// A port nobody listens on: requests there fail at once.
constexpr const char* kDeadEndpoint = "http://127.0.0.1:1";

const Reply kSwitchOn{.status = 200, .body = R"({"config":{"assist_switch":true}})"};

// Shell tasks run the system's shell: bash on Linux, cmd.exe on Windows. A line for each.
const bool kWindows = platform::OsName() == "windows";
std::string Line(const std::string& bash, const std::string& cmd) { return kWindows ? cmd : bash; }
const std::string kTrue = Line("true", "exit /b 0");
// A line end as the JSON text of an output writes it.
const std::string kNewlineInJson = Line(R"(\n)", R"(\r\n)");
const Reply kNoTasks{.status = 200, .body = R"({"tasks":[]})"};

class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("agent_assistant_test_" + std::to_string(platform::OwnPid()) + "_" + std::to_string(++counter));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path() const { return path_.string(); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // Written beside and renamed, so a reader never sees half a file.
  void Write(const std::string& name, const std::string& content) const {
    const auto part = path_ / (name + ".part");
    std::ofstream(part, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::rename(part, path_ / name);
  }

 private:
  std::filesystem::path path_;
};

struct RigOptions {
  runtime::AssistantTimings timings = {.config_retry = 10ms, .heartbeat = 60ms, .pull = 40ms, .reply = 40ms};
  std::string app_task;
  // Text of conf_assistant.json, "@" standing for the fake endpoint's base URL; none: no file.
  std::optional<std::string> assistant_conf = R"({"Endpoint":"@"})";
  // The monitoring configuration's endpoint, the fallback; "@" as above.
  std::string monitoring_endpoint = kDeadEndpoint;
  runtime::HttpTimings http = {.connect_timeout = 5s, .total_timeout = 10s};
};

std::string Expand(const std::string& text, const FakeEndpoint& endpoint) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += endpoint.BaseUrl();
    } else {
      out += c;
    }
  }
  return out;
}

// An assistant with the agent's own signed transport and a general configuration read from
// conf.json, against the fake endpoint (which knows the signing keys), every period in
// milliseconds. The endpoint's own durations (task time-outs, cron) stay real.
struct Rig {
  explicit Rig(RigOptions options = {}) {
    dir.Write("conf.json", json{{"InstanceId", "inst"},
                                {"ProjectId", "proj"},
                                {"AppTask", options.app_task},
                                {"MetadataEndpoint", kDeadEndpoint}}
                               .dump());
    if (options.assistant_conf) dir.Write("conf_assistant.json", Expand(*options.assistant_conf, endpoint));
    credentials.SetApi({.access = kAccess, .secret = kSecret, .securitytoken = "assist-token", .expires_at = ""});
    endpoint.AddCredential(kAccess, kSecret);
    store = std::make_unique<core::config::ConfigStore>(dir.Path(), credentials, clock, files,
                                                        runtime::ConfigTimings{.init_retry = 10ms, .reload_retry = 10ms});
    store->InitConfig();
    transport = std::make_unique<core::http::Transport>(
        *store, credentials, clock, options.http);
    assistant = std::make_unique<Assistant>(
        AssistantDeps{.general_config = *store,
                      .transport = *transport,
                      .clock = clock,
                      .threads = threads,
                      .launcher = launcher,
                      .files = files,
                      .timings = options.timings,
                      .config_dir = dir.Path(),
                      .monitoring_endpoint = [url = Expand(options.monitoring_endpoint, endpoint)](std::stop_token) { return url; },
                      .cron_zone = nullptr});
  }

  void Run() {
    assistant->Init();
    assistant->Start();
  }

  utils::Link Link() { return utils::Link{assistant->Config(), *store, *transport, clock}; }

  // The tasks of the newest reply, by invocation identifier.
  std::map<std::string, json> LastReport() const {
    std::map<std::string, json> out;
    auto replies = endpoint.RequestsTo(kReplyPath);
    if (replies.empty()) return out;
    const json body = json::parse(replies.back().body);
    for (const auto& t : body["tasks"]) out[t["invocation_id"]] = t;
    return out;
  }

  LogCapture logs;
  runtime::SystemClock clock;
  // Every thread of the assistant; a test may make it refuse some.
  testing::ThreadRefusal threads;
  // Starts through the system unless a test makes it refuse.
  agent::testing::TestLauncher launcher;
  runtime::SystemFiles files;
  FakeEndpoint endpoint;
  TempDir dir;
  core::config::CredentialState credentials;
  std::unique_ptr<core::config::ConfigStore> store;
  std::unique_ptr<core::http::Transport> transport;
  // Torn down first: its tasks use everything above.
  std::unique_ptr<Assistant> assistant;
};

// Every request was signed with the registered key and its signature checks out.
void ExpectSignedValidly(const std::vector<testing::RecordedRequest>& requests) {
  for (const auto& r : requests) {
    SCOPED_TRACE(r.path);
    EXPECT_TRUE(r.is_signed);
    EXPECT_TRUE(r.signature_valid) << r.signature_error;
    EXPECT_EQ(r.access_key, kAccess);
  }
}

std::string Tasks(const std::vector<json>& tasks) { return json{{"tasks", tasks}}.dump(); }

json Shell(const std::string& id, const std::string& command, const std::string& work_path, int timeout = 30,
           const std::string& cron = "", const std::string& word = "RUN_SHELL") {
  return json{{"task_id", "t-" + id},
              {"invocation_id", id},
              {"name", id},
              {"command", word},
              {"cmd_meta", {{"work_path", work_path}, {"command", command}}},
              {"cron", cron},
              {"timeout", timeout}};
}

json Cancel(const std::string& id, const std::string& target) {
  return json{{"task_id", "t-" + id},
              {"invocation_id", id},
              {"command", "CANCEL"},
              {"cmd_meta", {{"invocation_id", target}}},
              {"timeout", 30}};
}

// Gone: no such process, or only its zombie is left.
bool Gone(int pid) {
  if (kWindows) return !platform::ProcessAlive(pid);
  // A process that ends while its stat is read fails the read (ESRCH): gone too.
  const auto stat = platform::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const std::string& line = *stat;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

int ReadPid(const std::string& path) {
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  return pid;
}

// cmd.exe cannot name the pids of what it starts: on Windows a process is found by the unique
// address that its ping waits on.
std::vector<platform::Pid> PidsWaitingOn(const std::string& address) {
  std::vector<platform::Pid> pids;
  runtime::SystemThreads threads;
  auto lines = platform::NewProcesses(threads)->CommandLines(std::chrono::seconds(30));
  if (!lines) return pids;
  for (const auto& e : *lines) {
    const std::string& line = e.command_line.value_or("");
    if (line.find(address + " ") != std::string::npos || line.find(address + "\"") != std::string::npos ||
        line.ends_with(address)) {
      pids.push_back(e.pid);
    }
  }
  return pids;
}

std::size_t Lines(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(AssistantConfig, ReadOnceWithTheMonitoringEndpointAsFallback) {
  const struct {
    const char* name;
    std::optional<std::string> file;  // conf_assistant.json; "@" is the fake endpoint
    bool appears_after_first_read;
    runtime::Duration retry;
    std::size_t open_errors;
    std::size_t parse_errors;
    std::string endpoint;  // expected Endpoint; "@" as above
  } cases[] = {
      // Present: no wait at all, so a long retry would show.
      {"lower-case key and Enable false", R"({"endpoint":"@/assist","Enable":false})", false, 30s, 0, 0, "@/assist"},
      {"missing", std::nullopt, false, 200ms, 2, 0, "@/monitoring"},
      {"not JSON", "{\"Endpoint\":", false, 200ms, 0, 2, "@/monitoring"},
      {"found at the second read", R"({"Endpoint":"@/assist"})", true, 1500ms, 1, 0, "@/assist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RigOptions options;
    options.timings = {.config_retry = c.retry, .heartbeat = 40ms, .pull = 40ms, .reply = 40ms};
    options.assistant_conf = c.appears_after_first_read ? std::nullopt : c.file;
    options.monitoring_endpoint = "@/monitoring";
    Rig rig(options);
    std::jthread writer;
    if (c.appears_after_first_read) {
      writer = std::jthread([&] {
        if (WaitFor([&] { return rig.logs.Contains("Open assistant configuration file error"); }, 30s)) {
          rig.dir.Write("conf_assistant.json", Expand(*c.file, rig.endpoint));
        }
      });
    }
    const auto started = std::chrono::steady_clock::now();
    rig.assistant->Init();
    const auto took = std::chrono::steady_clock::now() - started;
    if (writer.joinable()) writer.join();

    const std::string endpoint = Expand(c.endpoint, rig.endpoint);
    const auto loaded = rig.assistant->Config().GetConfig();
    EXPECT_EQ(loaded->Endpoint, endpoint);
    EXPECT_TRUE(loaded->Enable);
    if (c.open_errors + c.parse_errors > 0) {
      EXPECT_GE(took, c.retry);
    } else {
      EXPECT_LT(took, c.retry);
    }
    EXPECT_EQ(rig.logs.Count(spdlog::level::err, "Open assistant configuration file error: "), c.open_errors);
    EXPECT_EQ(rig.logs.Count(spdlog::level::err, "Parsing assistant configuration file error: "), c.parse_errors);
    const bool from_file = c.endpoint.ends_with("/assist");
    EXPECT_EQ(rig.logs.Count("Successfully loaded assistant configuration file"), from_file ? 1u : 0u);
    EXPECT_EQ(rig.Link().BuildURL("/heartbeat"), std::optional<std::string>(endpoint + "/V1.0/proj/heartbeat"));

    // Never reloaded: a changed file takes effect at the next start only.
    rig.dir.Write("conf_assistant.json", R"({"Endpoint":"http://127.0.0.1:1/changed"})");
    rig.assistant->Init();
    EXPECT_EQ(rig.assistant->Config().GetConfig(), loaded);

    // Every request of the assistant goes there.
    const std::string path = endpoint.substr(rig.endpoint.BaseUrl().size()) + kHeartbeatPath;
    rig.assistant->Start();
    ASSERT_TRUE(WaitFor([&] { return rig.endpoint.CountTo(path) >= 2; }, 30s));
    ExpectSignedValidly(rig.endpoint.Requests());
  }
}

// What conf_assistant.json's reader makes of each outcome of the read, through files held in
// memory: a file that opened but could not be read counts as missing, like one that did not open.
TEST(AssistantConfig, ReadGivesTheSharedErrorValuesAndLogsTheReason) {
  const std::string dir = "/agent";
  const std::string path = dir + "/" + config::kConfigFileName;
  const struct {
    const char* name;
    std::optional<std::string> text;         // the file's text; with neither, the file is missing
    std::optional<platform::Error> failure;  // how every read of it fails
    const core::config::ConfigError* error;  // null: read
    std::string logged;                      // at error level; the info line for a read
  } cases[] = {
      {"read", R"({"Endpoint":"http://127.0.0.1:9/a"})", std::nullopt, nullptr,
       "Successfully loaded assistant configuration file"},
      {"missing", std::nullopt, std::nullopt, &core::config::NoConfigFileFound,
       "Open assistant configuration file error: open " + path + ": no such file or directory"},
      {"opened but unreadable", std::nullopt, platform::Error{EISDIR, "read " + path + ": is a directory"},
       &core::config::NoConfigFileFound, "Open assistant configuration file error: read " + path + ": is a directory"},
      {"not JSON", "{\"Endpoint\":", std::nullopt, &core::config::ConfigFileValidationError,
       "Parsing assistant configuration file error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    testing::MemoryFiles files;
    if (c.text) files.Put(path, *c.text);
    if (c.failure) files.Fail(path, *c.failure);
    const auto read = config::ReadConfig(files, dir);
    EXPECT_EQ(files.Reads(path), 1);
    if (c.error == nullptr) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->Endpoint, "http://127.0.0.1:9/a");
      EXPECT_TRUE(logs.Contains(spdlog::level::info, c.logged)) << logs.Dump();
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
    EXPECT_EQ(logs.Count(spdlog::level::err, c.logged), 1u) << logs.Dump();
  }
}

TEST(AssistantHeartbeat, FirstAddressIsTheFirstNonLoopbackOfAnyFamily) {
  using platform::InterfaceAddress;
  using platform::NetworkInterface;
  const InterfaceAddress lo4{.ip = "127.0.0.1", .ipv6 = false, .loopback = true};
  const InterfaceAddress lo6{.ip = "::1", .ipv6 = true, .loopback = true};
  const InterfaceAddress v4{.ip = "192.0.2.10", .ipv6 = false, .loopback = false};
  const InterfaceAddress v6{.ip = "2001:db8::7", .ipv6 = true, .loopback = false};
  const InterfaceAddress other_v4{.ip = "198.51.100.3", .ipv6 = false, .loopback = false};
  const struct {
    const char* name;
    platform::Result<std::vector<NetworkInterface>> interfaces;
    std::string first;
  } cases[] = {
      {"list unreadable", std::unexpected(platform::DataError("netlink refused")), "<nil>"},
      {"no interfaces", std::vector<NetworkInterface>{}, "<nil>"},
      {"interfaces without addresses", std::vector<NetworkInterface>{{"eth0", 2, {}}, {"eth1", 3, {}}}, "<nil>"},
      {"loopback only: the last one examined", std::vector<NetworkInterface>{{"lo", 1, {lo4, lo6}}}, "::1"},
      {"loopback first, then the first of the next interface",
       std::vector<NetworkInterface>{{"lo", 1, {lo4, lo6}}, {"eth0", 2, {v4, v6}}}, "192.0.2.10"},
      {"IPv6 is not passed over", std::vector<NetworkInterface>{{"lo", 1, {lo4}}, {"eth0", 2, {v6, v4}}},
       "2001:db8::7"},
      {"interface order wins", std::vector<NetworkInterface>{{"eth1", 2, {other_v4}}, {"eth0", 3, {v4}}},
       "198.51.100.3"},
      {"a loopback address on a later interface is skipped",
       std::vector<NetworkInterface>{{"lo", 1, {}}, {"dummy", 2, {lo4}}, {"eth0", 3, {v4}}}, "192.0.2.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(heartbeat::getFirstIP(c.interfaces), c.first);
  }
}

TEST(AssistantHeartbeat, BodyCarriesTheEnvironmentUntilTheFirstSuccess) {
  Rig rig;
  // Two failures, then a success (204) and ordinary answers.
  rig.endpoint.SetReplies(kHeartbeatPath, {Reply{.status = 500, .body = "down"}, Reply{.status = 200, .body = "{"},
                                           Reply{.status = 204, .body = ""}, Reply{.status = 200, .body = "{}"}});
  rig.Run();
  ASSERT_TRUE(WaitFor([&] { return rig.endpoint.CountTo(kHeartbeatPath) >= 7; }, 30s));

  const auto requests = rig.endpoint.RequestsTo(kHeartbeatPath);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].body);
    EXPECT_EQ(requests[i].method, "POST");
    const json body = json::parse(requests[i].body);
    EXPECT_EQ(body["instance_id"], "inst");
    EXPECT_EQ(body["version"], "0.0.1");
    EXPECT_EQ(body["status"], "RUNNING");
    EXPECT_EQ(body["pid"], platform::OwnPid());
    EXPECT_FALSE(body.value("user", "").empty());
    EXPECT_FALSE(body.contains("metric"));
    EXPECT_FALSE(body.contains("extension"));
    const bool env = body.contains("env_info");
    // Nothing succeeded before the third answer.
    if (i < 3) {
      EXPECT_TRUE(env);
    }
    if (env) {
      EXPECT_FALSE(body["env_info"].value("hostname", "").empty());
      EXPECT_FALSE(body["env_info"].value("ip", "").empty());
      EXPECT_EQ(body["env_info"]["arch"], std::string(platform::ArchName()));
      EXPECT_EQ(body["env_info"]["os"], std::string(platform::OsName()));
      EXPECT_FALSE(body["env_info"].contains("distro"));
    }
  }
  // Built long after the first success: never again.
  EXPECT_FALSE(json::parse(requests[requests.size() - 2].body).contains("env_info"));
  EXPECT_FALSE(json::parse(requests.back().body).contains("env_info"));
  ExpectSignedValidly(requests);
}

TEST(AssistantHeartbeat, AssistSwitchGatesPulling) {
  RigOptions options;
  options.timings = {.config_retry = 10ms, .heartbeat = 150ms, .pull = 100ms, .reply = 100ms};
  Rig rig(options);
  rig.endpoint.SetReply(kHeartbeatPath, Reply{.status = 200, .body = R"({"config":{}})"});
  rig.endpoint.SetReply(kPullPath, kNoTasks);
  rig.Run();

  // Switched off: no pull at all.
  ASSERT_TRUE(WaitFor([&] { return rig.logs.Count("Pull tasks switch is: false") >= 3; }, 30s)) << rig.logs.Dump();
  EXPECT_EQ(rig.endpoint.CountTo(kPullPath), 0u);

  // Switched on: the first pull comes one pull tick after the value was taken.
  rig.endpoint.SetReply(kHeartbeatPath, kSwitchOn);
  ASSERT_TRUE(WaitFor([&] { return rig.endpoint.CountTo(kPullPath) > 0; }, 30s));
  {
    // A tick starts its pull before it takes a value, so a pull after the take belongs to a
    // later tick; with no take in between it is the very next one.
    const auto records = rig.logs.Records();
    std::size_t taken = records.size();
    std::size_t pulled = records.size();
    std::size_t takes_between = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::string& m = records[i].message;
      if (taken == records.size() && m == "Pull tasks switch is: true") {
        taken = i;
      } else if (taken < records.size() && pulled == records.size()) {
        if (m.starts_with("Pull tasks starts at")) pulled = i;
        if (m.starts_with("Pull tasks switch is")) ++takes_between;
      }
    }
    ASSERT_LT(taken, records.size());
    ASSERT_LT(pulled, records.size());
    EXPECT_EQ(takes_between, 0u);
    for (std::size_t i = 0; i < taken; ++i) EXPECT_FALSE(records[i].message.starts_with("Pull tasks starts at"));
  }
  EXPECT_EQ(rig.endpoint.RequestsTo(kPullPath).front().method, "POST");
  EXPECT_TRUE(rig.endpoint.RequestsTo(kPullPath).front().body.empty());  // no AppTask: no body
}

struct SwitchOffCase {
  const char* name;
  Reply answer;
};

// The case's name, for the test's listing (the default prints the object's bytes).
void PrintTo(const SwitchOffCase& c, std::ostream* out) { *out << c.name; }

class AssistSwitchOff : public ::testing::TestWithParam<SwitchOffCase> {};

// A heartbeat answer without the switch turns pulling off until an answer turns it on again.
TEST_P(AssistSwitchOff, StopsPullingUntilSwitchedOnAgain) {
  RigOptions options;
  options.timings = {.config_retry = 10ms, .heartbeat = 150ms, .pull = 100ms, .reply = 100ms};
  Rig rig(options);
  rig.endpoint.SetReply(kHeartbeatPath, kSwitchOn);
  rig.endpoint.SetReply(kPullPath, kNoTasks);
  rig.Run();
  ASSERT_TRUE(WaitFor([&] { return rig.endpoint.CountTo(kPullPath) > 0; }, 30s));

  const auto heartbeats = [&] { return rig.endpoint.CountTo(kHeartbeatPath); };
  rig.logs.Clear();
  rig.endpoint.SetReply(kHeartbeatPath, GetParam().answer);
  ASSERT_TRUE(WaitFor([&] { return rig.logs.Contains("Pull tasks switch is: false"); }, 30s));
  std::size_t mark = heartbeats();
  ASSERT_TRUE(WaitFor([&] { return heartbeats() >= mark + 3; }, 30s));
  const std::size_t pulls = rig.endpoint.CountTo(kPullPath);
  mark = heartbeats();
  ASSERT_TRUE(WaitFor([&] { return heartbeats() >= mark + 3; }, 30s));
  EXPECT_EQ(rig.endpoint.CountTo(kPullPath), pulls);

  rig.endpoint.SetReply(kHeartbeatPath, kSwitchOn);
  ASSERT_TRUE(WaitFor([&] { return rig.endpoint.CountTo(kPullPath) > pulls; }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Answers, AssistSwitchOff,
                         ::testing::Values(SwitchOffCase{"NoContent", Reply{.status = 204, .body = ""}},
                                           SwitchOffCase{"ServerError", Reply{.status = 500, .body = "oops"}},
                                           SwitchOffCase{"NotJson", Reply{.status = 200, .body = "not json"}}),
                         [](const ::testing::TestParamInfo<SwitchOffCase>& info) { return std::string(info.param.name); });

TEST(AssistantWorkers, RefusedThreadsDropOnlyTheirCycle) {
  {
    testing::ThreadRefusal refusal;
    runtime::TaskGroup group(refusal, runtime::TaskGroup::AtEnd::kLeave);
    refusal.Refuse(1);
    EXPECT_FALSE(group.Go("refused", [](std::stop_token) {}));
    EXPECT_EQ(group.Running(), 0u);
    EXPECT_TRUE(group.StopAndWait(0ms));
  }

  Rig rig;
  testing::ThreadRefusal& refusal = rig.threads;
  rig.endpoint.SetReply(kHeartbeatPath, kSwitchOn);
  // A task that stays running keeps the reply cycles posting.
  rig.endpoint.SetReplies(
      kPullPath, {Reply{.status = 200, .body = Tasks({Shell("idle", kTrue, rig.dir.Path(), 30, "@yearly")})}, kNoTasks});
  rig.Run();
  const auto counts = [&] {
    return std::array{rig.endpoint.CountTo(kHeartbeatPath), rig.endpoint.CountTo(kPullPath),
                      rig.endpoint.CountTo(kReplyPath)};
  };
  ASSERT_TRUE(WaitFor([&] { return counts()[2] > 0; }, 30s));
  // Enough for every ticker to lose cycles.
  refusal.Refuse(9, "assistant ");
  ASSERT_TRUE(WaitFor([&] { return refusal.Left() == 0; }, 30s));
  const auto before = counts();
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto now = counts();
        return now[0] >= before[0] + 2 && now[1] >= before[1] + 2 && now[2] >= before[2] + 2;
      },
      30s))
      << rig.logs.Dump();
  const auto started = std::chrono::steady_clock::now();
  rig.assistant.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_FALSE(rig.logs.Contains("still running")) << rig.logs.Dump();
  EXPECT_EQ(rig.logs.Count(spdlog::level::err, "Failed to start task assistant "), 9u) << rig.logs.Dump();
}

// An endpoint that stops answering holds at most three cycles of each kind; further ticks start
// none and say so, so the thread count stays bounded however the periods and the transport's
// time limit relate.
TEST(AssistantCycles, AStalledEndpointHoldsAtMostThreeCyclesOfEachKind) {
  RigOptions options;
  options.timings = {.config_retry = 10ms, .heartbeat = 20ms, .pull = 20ms, .reply = 20ms};
  // Three cycles of each kind pile up within a few periods; the teardown waits out the stalled ones.
  options.http.total_timeout = 2s;
  Rig rig(options);
  // Answered only after the transport's limit: every stalled cycle ends by its own time-out.
  const auto stalled = [](std::string body) { return Reply{.status = 200, .body = std::move(body), .delay = 60s}; };
  rig.endpoint.SetReplies(kHeartbeatPath, {kSwitchOn, stalled(kSwitchOn.body)});
  rig.endpoint.SetReplies(
      kPullPath, {Reply{.status = 200, .body = Tasks({Shell("idle", kTrue, rig.dir.Path(), 30, "@yearly")})},
                  stalled(kNoTasks.body)});
  rig.endpoint.SetReply(kReplyPath, stalled(R"({"succeeded_list":[],"failed_list":[]})"));
  rig.Run();
  for (const char* skipped : {"Send heart beat skipped: 3 earlier heartbeats have not ended",
                              "earlier pulls have not ended", "earlier replies have not ended"}) {
    ASSERT_TRUE(WaitFor([&] { return rig.logs.Contains(skipped); }, 30s)) << skipped << "\n" << rig.logs.Dump();
  }
  // The answered first heartbeat and pull, and three stalled cycles of each kind.
  EXPECT_LE(rig.endpoint.CountTo(kHeartbeatPath), 1u + 3u);
  EXPECT_LE(rig.endpoint.CountTo(kPullPath), 1u + 3u);
  EXPECT_LE(rig.endpoint.CountTo(kReplyPath), 3u);
}

TEST(AssistantPull, RequestHasTheAppTaskBodyOnlyWhenAnAppTaskIsSet) {
  const struct {
    const char* app_task;
    const char* body;
  } cases[] = {
      {"", ""},
      {"app-7", R"({"invoke_scope":"APPTASK","resources":"app-7"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_task);
    RigOptions options;
    options.app_task = c.app_task;
    Rig rig(options);
    rig.endpoint.SetReply(kPullPath, Reply{.status = 200, .body = Tasks({Shell("p-1", "true", "/tmp", 7)})});
    rig.assistant->Init();

    const auto pulled = task::pullTasks(rig.Link());
    ASSERT_EQ(pulled.size(), 1u);
    EXPECT_EQ(pulled[0].InvocationID, "p-1");
    EXPECT_EQ(pulled[0].Command, "RUN_SHELL");
    EXPECT_EQ(pulled[0].CmdMeta.Command, "true");
    EXPECT_EQ(pulled[0].Timeout, 7);

    const auto requests = rig.endpoint.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kPullPath);
    EXPECT_EQ(requests[0].body, c.body);
    ExpectSignedValidly(requests);
  }
}

TEST(AssistantTasks, ShellAndCancelCommandsEndWithTheirStatusAndOutput) {
  Rig rig;
  const std::string work = rig.dir.Path();
  const std::string missing = rig.dir.File("missing");
  // A path whose status cannot be read, though it is not missing: a link that points at itself
  // (ELOOP, even for root). Windows reports every path it cannot examine that a test can make
  // (bad names, names below a file, unknown shares) as missing, so there the case is left out.
  if (!kWindows) std::filesystem::create_symlink(rig.dir.File("loop"), rig.dir.File("loop"));
  // 10000 bytes in one line; cmd.exe prints them in pieces of 100 without line breaks.
  const std::string long_output =
      Line("head -c 10000 /dev/zero | tr '\\0' a", "for /l %i in (1,1,100) do @set /p =" + std::string(100, 'a') + "<nul");
  const struct {
    json task;
    std::string status;
    std::optional<std::string> output;  // exact JSON text, when given
  } cases[] = {
      {Shell("ok", Line("printf hello", "<nul set /p =hello"), work), "SUCCEEDED",
       R"({"exit_code":0,"std_out":"hello","std_err":""})"},
      {Shell("status3", Line("echo oops >&2; exit 3", ">&2 echo oops& exit /b 3"), work), "FAILED",
       R"({"exit_code":3,"std_out":"","std_err":"oops)" + kNewlineInJson + R"("})"},
      {Shell("instance-id", Line("printf %s \"$VYN_EVN_INSTANCE_ID\"", "<nul set /p =%VYN_EVN_INSTANCE_ID%"), work),
       "SUCCEEDED", R"({"exit_code":0,"std_out":"inst","std_err":""})"},
      {Shell("missing-dir", kTrue, missing), "FAILED",
       R"({"exit_code":-1,"std_out":"","std_err":"Working directory does not exist."})"},
      {Shell("empty-dir", kTrue, ""), "FAILED",
       R"({"exit_code":-1,"std_out":"","std_err":"Working directory does not exist."})"},
      {Shell("long-output", long_output, work), "SUCCEEDED",
       R"({"exit_code":0,"std_out":")" + std::string(8192, 'a') + R"(","std_err":""})"},
      // A background job keeps the output pipe open after the command has ended.
      {Shell("background-job",
             Line("sleep 60 & echo $! > job.pid; echo started",
                  "start /b cmd /d /c \"ping -n 60 127.0.0.9 >nul\"& echo started"),
             work),
       "SUCCEEDED", R"({"exit_code":0,"std_out":"started)" + kNewlineInJson + R"(","std_err":""})"},
      {Shell("timeout",
             Line("sleep 60 & echo $! > sleep.pid; echo $$ > bash.pid; wait",
                  "start /b cmd /d /c \"ping -n 60 127.0.0.10 >nul\"& ping -n 60 127.0.0.11 >nul"),
             work, 1),
       "TIMEOUT", std::nullopt},
      {Shell("unknown-word", kTrue, work, 30, "", "run_shell"), "FAILED", std::nullopt},
      // Commands that cannot be started end as failed starts instead of staying "CREATED".
      {Shell("unexaminable-dir", kTrue, rig.dir.File("loop")), "FAILED", std::nullopt},
      {Shell("file-as-dir", kTrue, rig.dir.File("conf.json")), "FAILED", std::nullopt},
      {Cancel("cancel-nothing", "no-such-invocation"), "SUCCEEDED", ""},
  };
  const auto left_out = [](const std::string& id) { return kWindows && id == "unexaminable-dir"; };
  std::vector<json> tasks;
  for (const auto& c : cases) {
    if (!left_out(c.task["invocation_id"])) tasks.push_back(c.task);
  }
  rig.endpoint.SetReply(kHeartbeatPath, kSwitchOn);
  rig.endpoint.SetReplies(kPullPath, {Reply{.status = 200, .body = Tasks(tasks)}, kNoTasks});
  rig.endpoint.SetReply(kReplyPath, Reply{.status = 200, .body = R"({"succeeded_list":[]})"});
  rig.Run();

  const auto all_final = [&] {
    const auto report = rig.LastReport();
    if (report.size() != tasks.size()) return false;
    for (const auto& [id, t] : report) {
      const std::string s = t["status"];
      if (s != "SUCCEEDED" && s != "FAILED" && s != "TIMEOUT" && s != "CANCELED") return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitFor(all_final, 30s)) << rig.endpoint.RequestsTo(kReplyPath).back().body;

  const auto report = rig.LastReport();
  for (const auto& c : cases) {
    const std::string id = c.task["invocation_id"];
    if (left_out(id)) continue;
    SCOPED_TRACE(id);
    const json& t = report.at(id);
    EXPECT_EQ(t["status"], c.status);
    EXPECT_EQ(t["task_id"], "t-" + id);
    EXPECT_EQ(t["err_no"], "");
    if (c.output) {
      EXPECT_EQ(t["output"], *c.output);
    }
  }
  const struct {
    const char* id;
    const char* std_err_start;
  } failed_starts[] = {
      {"unknown-word", "Unsupported command: \"run_shell\"."},
      {"unexaminable-dir", "Check working directory failed: "},
      {"file-as-dir", "Start command failed: "},
  };
  for (const auto& f : failed_starts) {
    if (left_out(f.id)) continue;
    SCOPED_TRACE(f.id);
    const json output = json::parse(report.at(f.id)["output"].get<std::string>());
    EXPECT_EQ(output["exit_code"], -1);
    EXPECT_EQ(output["std_out"], "");
    EXPECT_TRUE(output["std_err"].get<std::string>().starts_with(f.std_err_start)) << output["std_err"];
  }

  runtime::SystemThreads threads;
  auto processes = platform::NewProcesses(threads);
  if (kWindows) {
    // The timed-out command and the job it started in the background are gone.
    EXPECT_TRUE(WaitFor([&] { return PidsWaitingOn("127.0.0.10").empty() && PidsWaitingOn("127.0.0.11").empty(); },
                        30s));
    // The finished command's background job runs on (it is not the agent's to end); here it
    // is ended, with the ping it may be starting at that moment.
    EXPECT_FALSE(PidsWaitingOn("127.0.0.9").empty());
    EXPECT_TRUE(WaitFor([&] {
      const auto job = PidsWaitingOn("127.0.0.9");
      for (const auto pid : job) (void)processes->Kill(pid);
      return job.empty();
    }, 60s, 200ms));
  } else {
    // The timed-out command and the job it started in the background are gone.
    const int bash_pid = ReadPid(rig.dir.File("bash.pid"));
    const int sleep_pid = ReadPid(rig.dir.File("sleep.pid"));
    ASSERT_GT(bash_pid, 0);
    ASSERT_GT(sleep_pid, 0);
    EXPECT_TRUE(WaitFor([&] { return Gone(bash_pid) && Gone(sleep_pid); }, 30s));

    // The finished command's background job runs on (it is not the agent's to end).
    const int job_pid = ReadPid(rig.dir.File("job.pid"));
    ASSERT_GT(job_pid, 0);
    EXPECT_FALSE(Gone(job_pid));
    (void)processes->Kill(job_pid);
  }

  ExpectSignedValidly(rig.endpoint.Requests());
}

// Shell commands are started through the launcher of the assistant's deps: a start that it
// refuses ends the task as a failed start that carries the launcher's reason.
TEST(AssistantTasks, AStartTheLauncherRefusesEndsAsAFailedStart) {
  Rig rig;
  rig.launcher.Refuse(platform::Error{EMFILE, "pipe: too many open files"});
  rig.endpoint.SetReply(kHeartbeatPath, kSwitchOn);
  rig.endpoint.SetReplies(kPullPath,
                          {Reply{.status = 200, .body = Tasks({Shell("refused", kTrue, rig.dir.Path())})}, kNoTasks});
  rig.endpoint.SetReply(kReplyPath, Reply{.status = 200, .body = R"({"succeeded_list":[]})"});
  rig.Run();

  const auto reported = [&] {
    const auto report = rig.LastReport();
    return report.contains("refused") && report.at("refused")["status"] == "FAILED";
  };
  ASSERT_TRUE(WaitFor(reported, 30s)) << rig.logs.Dump();
  EXPECT_EQ(rig.LastReport().at("refused")["output"],
            R"({"exit_code":-1,"std_out":"","std_err":"Start command failed: pipe: too many open files"})");
  EXPECT_EQ(rig.logs.Count(spdlog::level::err, "[InvocationID-refused] Exec run of \"" + kTrue +
                                                   "\" failed and error is: pipe: too many open files"),
            1u)
      << rig.logs.Dump();
  const auto launches = rig.launcher.Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].argv, platform::ShellCommand(kTrue).argv);
  EXPECT_EQ(launches[0].working_dir, rig.dir.Path());
}

TEST(AssistantTasks, CronTaskRunsEverySecondUntilCanceledThenLeavesOnceAcknowledged) {
  Rig rig;
  const std::string runs = rig.dir.File("runs");
  rig.endpoint.SetReply(kHeartbeatPath, kSwitchOn);
  rig.endpoint.SetReplies(kPullPath,
                          {Reply{.status = 200, .body = Tasks({Shell("cron-1", Line("echo run >> runs", ">>runs echo run"), rig.dir.Path(), 30,
                                                                     "*/1 * * * * *")})},
                           kNoTasks});
  // The endpoint acknowledges the cron task at every cycle; it stays while it runs.
  rig.endpoint.SetReply(kReplyPath, Reply{.status = 200, .body = R"({"succeeded_list":["cron-1"]})"});
  rig.Run();

  ASSERT_TRUE(WaitFor([&] { return Lines(runs) >= 3; }, 30s)) << rig.logs.Dump();
  ASSERT_TRUE(WaitFor([&] { return rig.LastReport().contains("cron-1"); }, 30s));
  EXPECT_EQ(rig.LastReport().at("cron-1")["status"], "RUNNING");
  EXPECT_FALSE(rig.logs.Contains("Task invocation(ID:cron-1) delete successfully."));
  {
    auto& store = rig.assistant->Tasks();
    auto task = store.Find("cron-1");
    ASSERT_NE(task, nullptr);
    task::TaskLock lock = store.Lock();
    const auto& list = task->TaskExecEntityList(lock);
    // Every activation is an execution of its own; the first one, never started, is the oldest.
    EXPECT_GE(list.size(), 3u);
    EXPECT_LE(list.size(), task::Task::kMaxExecutions);
    if (list.size() < task::Task::kMaxExecutions) {
      EXPECT_EQ(list.back()->State(lock), "CREATED");
    }
    for (std::size_t i = 0; i + 1 < list.size(); ++i) EXPECT_NE(list[i], list[i + 1]);
  }

  rig.endpoint.SetReplies(kPullPath, {Reply{.status = 200, .body = Tasks({Cancel("cancel-1", "cron-1")})}, kNoTasks});
  ASSERT_TRUE(WaitFor([&] { return rig.logs.Contains("Task invocation(ID:cron-1) delete successfully."); }, 30s))
      << rig.logs.Dump();
  bool reported_canceled = false;
  for (const auto& r : rig.endpoint.RequestsTo(kReplyPath)) {
    const json body = json::parse(r.body);
    for (const auto& t : body["tasks"]) {
      if (t["invocation_id"] == "cron-1" && t["status"] == "CANCELED") reported_canceled = true;
    }
  }
  EXPECT_TRUE(reported_canceled);
  // Gone with its scheduler, stopped: no activation starts after that (the scheduler's own
  // tests show it on a simulated clock).
  EXPECT_EQ(rig.assistant->Tasks().Find("cron-1"), nullptr);
  // A report may still show the cancel task running; its end is in a later one.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto report = rig.LastReport();
        return report.contains("cancel-1") && report.at("cancel-1")["status"] != "RUNNING";
      },
      30s));
  EXPECT_EQ(rig.LastReport().at("cancel-1")["status"], "SUCCEEDED");
  EXPECT_EQ(rig.LastReport().at("cancel-1")["output"], "");
}

TEST(AssistantTasks, ReplyAnswersRemoveOnlyAcknowledgedFinishedTasks) {
  Rig rig;
  rig.endpoint.SetReply(kHeartbeatPath, kSwitchOn);
  rig.endpoint.SetReplies(kPullPath, {Reply{.status = 200, .body = Tasks({Shell("once-1", kTrue, rig.dir.Path())})},
                                      kNoTasks});
  rig.endpoint.SetReply(kReplyPath, Reply{.status = 200, .body = "{}"});
  rig.Run();
  ASSERT_TRUE(WaitFor(
      [&] {
        auto report = rig.LastReport();
        return report.contains("once-1") && report.at("once-1")["status"] == "SUCCEEDED";
      },
      30s));

  const struct {
    const char* name;
    Reply answer;
    bool removes;
  } cases[] = {
      {"201 is a failure", Reply{.status = 201, .body = R"({"succeeded_list":["once-1"]})"}, false},
      {"unknown first identifier", Reply{.status = 200, .body = R"({"succeeded_list":["ghost","once-1"]})"}, false},
      {"failed list only", Reply{.status = 200, .body = R"({"failed_list":["once-1"]})"}, false},
      {"acknowledged", Reply{.status = 200, .body = R"({"succeeded_list":["once-1"]})"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.endpoint.SetReply(kReplyPath, c.answer);
    const std::size_t mark = rig.endpoint.CountTo(kReplyPath);
    if (c.removes) {
      ASSERT_TRUE(WaitFor([&] { return rig.assistant->Tasks().Find("once-1") == nullptr; }, 30s));
      EXPECT_TRUE(rig.logs.Contains("Task invocation(ID:once-1) delete successfully."));
      // With the map empty no reply goes out any more.
      const std::size_t last = rig.endpoint.CountTo(kReplyPath);
      ASSERT_TRUE(WaitFor([&] { return rig.logs.Count("Pull tasks starts at") >= 5; }, 30s));
      rig.logs.Clear();
      ASSERT_TRUE(WaitFor([&] { return rig.logs.Count("Pull tasks starts at") >= 5; }, 30s));
      EXPECT_LE(rig.endpoint.CountTo(kReplyPath), last + 1);
    } else {
      ASSERT_TRUE(WaitFor([&] { return rig.endpoint.CountTo(kReplyPath) >= mark + 3; }, 30s));
      EXPECT_NE(rig.assistant->Tasks().Find("once-1"), nullptr);
      EXPECT_EQ(rig.LastReport().at("once-1")["status"], "SUCCEEDED");
    }
  }
}

}  // namespace
}  // namespace agent::assistant
