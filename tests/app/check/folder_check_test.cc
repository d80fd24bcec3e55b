// agent-check's checks on whole agent folders, in-process, against a fake metadata service and
// endpoint on loopback: a sound folder passes, and each breakage shows as its finding.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <functional>
#include <string>

#include "app/check/agent_log.h"
#include "app/check/config_checks.h"
#include "app/check/file_checks.h"
#include "app/check/network_checks.h"
#include "app/check/report.h"
#include "core/circuitbreaker/trip_records.h"
#include "platform/host.h"
#include "support/fake_endpoint.h"
#include "support/temp_dir.h"

namespace agent::app::check {
namespace {

namespace fs = std::filesystem;
using agent::testing::FakeMetadata;
using agent::testing::Reply;
using agent::testing::TempDir;

std::string HttpDate(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// An agent folder (bin/ beside plugins/) whose endpoints and metadata service are `endpoint`.
struct Folder {
  explicit Folder(const FakeMetadata& endpoint) : url(endpoint.BaseUrl()) {
    fs::create_directories(root.Fs() / "bin");
    fs::create_directories(root.Fs() / "plugins");
    WriteBin("conf.json", R"({"InstanceId":"i-fake-0001","ProjectId":"p-fake-0001","AccessKey":"AK",)"
                          R"("SecretKey":"SK","RegionId":"r1","MetadataEndpoint":")" + url + R"("})");
    fs::permissions(Bin() + "/conf.json", fs::perms::owner_read | fs::perms::owner_write);
    WriteBin("conf_vyn.json", R"({"Enable":true,"Endpoint":")" + url + R"(","EnablePlugin":true})");
    WriteBin("conf_assistant.json", R"({"Endpoint":")" + url + R"("})");
    fs::copy_file(fs::path(AGENT_SOURCE_DIR) / "config/logs_config.xml", fs::path(Bin()) / "logs_config.xml");
    WriteBin("agent", "#!/bin/sh\n", true);
    WritePlugins(
        R"({"plugins":[{"path":"../plugins/metrics.sh","crontime":60,"type":"Agent","max_timeout_proc_num":2}]})");
    Write(root.Fs() / "plugins/metrics.sh", "#!/bin/sh\necho '{}'\n", true);
  }
  std::string Bin() const { return (root.Fs() / "bin").string(); }
  void WriteBin(const std::string& name, const std::string& text, bool executable = false) const {
    Write(root.Fs() / "bin" / name, text, executable);
  }
  void WritePlugins(const std::string& text) const { Write(root.Fs() / "plugins/conf.json", text); }
  static void Write(const fs::path& path, const std::string& text, bool executable = false) {
    std::ofstream(path, std::ios::trunc) << text;
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
  }

  TempDir root{"check"};
  std::string url;
};

// The checks read and wait on the system's clock and read the files on disk, as agent-check does.
runtime::SystemClock clock;
runtime::SystemFiles files;

Report RunChecks(const Folder& folder, bool allow_loopback) {
  runtime::SystemThreads threads;
  AgentLog log;
  Report report;
  const AgentFolder agent_folder{.dir = folder.Bin(), .native_dir = folder.Bin()};
  const auto loaded = CheckConfigFiles(agent_folder, clock, files, log, report);
  CheckNetwork(agent_folder, loaded, AddressRules{.unprivileged_port_start = 1024, .allow_loopback = allow_loopback},
               runtime::HttpTimings{.connect_timeout = std::chrono::seconds(5), .total_timeout = std::chrono::seconds(5)},
               clock, threads, files, log, report);
  CheckFiles(agent_folder, loaded, clock, threads, files, log, report);
  CheckPluginPrograms(agent_folder, loaded, report);
  return report;
}

std::string Text(const Report& report) {
  std::ostringstream out;
  report.Print(out);
  return out.str();
}

void AnswerSignedGets(FakeMetadata& endpoint, int status, std::chrono::seconds clock_offset) {
  endpoint.SetDefaultReply(Reply{.status = status,
                                 .body = R"({"error":"POST only"})",
                                 .headers = {{"Date", HttpDate(std::chrono::system_clock::now() + clock_offset)}}});
}

TEST(FolderCheck, SoundFolderIsAllOkAndOnlyReadsAndSignedGetsAreSent) {
  FakeMetadata endpoint;
  endpoint.AddCredential("TMPACCESS", "TMPSECRET");
  endpoint.SetCredentials("TMPACCESS", "TMPSECRET", "TOKEN");
  endpoint.SetIdentity("i-fake-0001", "p-fake-0001");
  AnswerSignedGets(endpoint, 405, std::chrono::seconds(0));
  Folder folder(endpoint);
  const Report report = RunChecks(folder, true);
  for (const auto& f : report.Findings()) {
    EXPECT_EQ(f.verdict, Verdict::kOk) << Text(report);
  }
  EXPECT_EQ(report.About("clock").size(), 1u) << Text(report);
  EXPECT_EQ(report.About("agent").size(), 0u);
  EXPECT_EQ(report.About("logs").size(), 1u) << Text(report);
  // The metadata GETs of one configuration load and one signed GET per endpoint, nothing else.
  std::size_t gets = 0;
  for (const auto& request : endpoint.Requests()) {
    ASSERT_EQ(request.method, "GET") << request.path;
    if (request.path.starts_with("/V1.0/")) {
      ++gets;
      EXPECT_TRUE(request.is_signed && request.signature_valid) << request.path << " " << request.signature_error;
    } else {
      EXPECT_TRUE(request.path.starts_with("/openstack/latest/")) << request.path;
    }
  }
  EXPECT_EQ(gets, 2u);
  EXPECT_EQ(endpoint.CountTo("/V1.0/p-fake-0001/agent-status"), 1u);
  EXPECT_EQ(endpoint.CountTo("/V1.0/p-fake-0001/heartbeat"), 1u);
  EXPECT_FALSE(fs::exists(folder.root.Fs() / "bin/.tmp"));
  EXPECT_FALSE(fs::exists(folder.root.Fs() / "bin/logs"));
}

TEST(FolderCheck, EachBreakageIsItsFinding) {
  const struct {
    const char* name;
    std::function<void(Folder&, FakeMetadata&)> breakage;
    bool allow_loopback;
    const char* subject;
    Verdict verdict;
    const char* says;
  } cases[] = {
      {"broken conf_vyn.json", [](Folder& f, FakeMetadata&) { f.WriteBin("conf_vyn.json", "{\"Endpoint\": "); }, true,
       "conf_vyn.json", Verdict::kFail, "fix the JSON"},
      {"missing conf.json", [](Folder& f, FakeMetadata&) { fs::remove(f.Bin() + "/conf.json"); }, true, "conf.json",
       Verdict::kFail, "missing"},
      {"loopback endpoint not allowed", [](Folder&, FakeMetadata&) {}, false, "monitoring endpoint", Verdict::kFail,
       "any local user may listen on"},
      {"missing plugin",
       [](Folder& f, FakeMetadata&) {
         f.WritePlugins(R"({"plugins":[{"path":"../plugins/none.sh","crontime":60}]})");
       },
       true, "plugin ../plugins/none.sh", Verdict::kFail, "does not exist"},
      {"plugin writable by others",
       [](Folder& f, FakeMetadata&) { fs::permissions(f.root.Fs() / "plugins/metrics.sh", fs::perms(0777)); }, true,
       "plugin ../plugins/metrics.sh", Verdict::kFail, "writable by other users"},
      {"plugin period corrected",
       [](Folder& f, FakeMetadata&) {
         f.WritePlugins(R"({"plugins":[{"path":"../plugins/metrics.sh","crontime":30,"max_timeout_proc_num":9}]})");
       },
       true, "plugins/conf.json", Verdict::kWarn, "less than the default crontime 60 seconds"},
      {"time-out count corrected",
       [](Folder& f, FakeMetadata&) {
         f.WritePlugins(R"({"plugins":[{"path":"../plugins/metrics.sh","crontime":60,"max_timeout_proc_num":9}]})");
       },
       true, "plugins/conf.json", Verdict::kWarn, "max_timeout_proc_num is: 9, set it to default value(5)"},
      {"enable forced on",
       [](Folder& f, FakeMetadata&) {
         f.WriteBin("conf_vyn.json", R"({"Enable":false,"Endpoint":")" + f.url + R"(","EnablePlugin":true})");
       },
       true, "conf_vyn.json", Verdict::kWarn, "\"Enable\": false is overridden"},
      {"plugins off",
       [](Folder& f, FakeMetadata&) {
         f.WriteBin("conf_vyn.json", R"({"Enable":true,"Endpoint":")" + f.url + R"("})");
       },
       true, "plugins/conf.json", Verdict::kWarn, "none runs"},
      {"unknown plugin kind",
       [](Folder& f, FakeMetadata&) {
         f.WritePlugins(R"({"plugins":[{"path":"../plugins/metrics.sh","crontime":60,"type":"custom monitor"}]})");
       },
       true, "plugin ../plugins/metrics.sh", Verdict::kWarn, "never runs"},
      // A wide range even when cut, above the system's ephemeral ports (32768..60999 by
      // default): the check's own requests bind one local port of it each, and a port that
      // another socket holds, or that a run moments before left in TIME_WAIT, fails that request.
      {"port range cut",
       [](Folder& f, FakeMetadata&) {
         f.WriteBin("conf.json", R"({"AccessKey":"AK","SecretKey":"SK","RegionId":"r1","ClientPort":61000,)"
                                 R"("PortNum":10000,"MetadataEndpoint":")" + f.url + R"("})");
         fs::permissions(f.Bin() + "/conf.json", fs::perms(0600));
       },
       true, "conf.json", Verdict::kWarn, "the local ports 61000..65535"},
      {"read-only .tmp",
       [](Folder& f, FakeMetadata&) {
         fs::create_directory(f.Bin() + "/.tmp");
         fs::permissions(f.Bin() + "/.tmp", fs::perms(0555));
       },
       true, ".tmp", Verdict::kFail, "read-only"},
      {"misspelt key",
       [](Folder& f, FakeMetadata&) {
         f.WriteBin("conf_vyn.json", R"({"Endpiont":"x","Endpoint":")" + f.url + R"(","EnablePlugin":true})");
       },
       true, "conf_vyn.json", Verdict::kWarn, "\"Endpiont\" looks like \"Endpoint\""},
      {"negative threshold",
       [](Folder& f, FakeMetadata&) {
         f.WriteBin("conf.json", R"({"AccessKey":"AK","SecretKey":"SK","RegionId":"r1","memory_second_threshold":0,)"
                                 R"("cpu_second_pct_threshold":-1,"MetadataEndpoint":")" + f.url + R"("})");
       },
       true, "conf.json", Verdict::kFail, "every fuse check trips"},
      {"conf.json open to others with keys",
       [](Folder& f, FakeMetadata&) { fs::permissions(f.Bin() + "/conf.json", fs::perms(0644)); }, true, "conf.json",
       Verdict::kWarn, "chmod 600"},
      {"signature refused", [](Folder&, FakeMetadata& e) { AnswerSignedGets(e, 401, std::chrono::seconds(0)); }, true,
       "monitoring endpoint", Verdict::kFail, "refused the signed GET"},
      {"clock far off",
       [](Folder&, FakeMetadata& e) { AnswerSignedGets(e, 405, std::chrono::seconds(-20 * 60)); }, true, "clock",
       Verdict::kFail, "20 min 0 s ahead of the endpoint's clock"},
      {"expired credentials",
       [](Folder& f, FakeMetadata& e) {
         e.SetCredentials("TMPACCESS", "TMPSECRET", "TOKEN", "2001-01-01T00:00:00.000000Z");
         f.WriteBin("conf.json", R"({"RegionId":"r1","MetadataEndpoint":")" + f.url + R"("})");
       },
       true, "metadata service", Verdict::kFail, "expired at 2001-01-01 00:00:00 UTC"},
      {"no identity",
       [](Folder& f, FakeMetadata& e) {
         e.SetReply(FakeMetadata::kMetaDataPath, Reply{.status = 200, .body = "{}"});
         f.WriteBin("conf.json", R"({"AccessKey":"AK","SecretKey":"SK","RegionId":"r1","MetadataEndpoint":")" +
                                     f.url + R"("})");
         fs::permissions(f.Bin() + "/conf.json", fs::perms(0600));
       },
       true, "metadata service", Verdict::kFail, "no identity"},
      {"lock held by another program",
       [](Folder& f, FakeMetadata&) { f.WriteBin("vynAgent.pid", std::to_string(platform::OwnPid()) + "\n"); }, true,
       "agent", Verdict::kWarn, "not an agent"},
      {"three fuse ends",
       [](Folder& f, FakeMetadata&) {
         const core::circuitbreaker::TripRecordFile records(core::circuitbreaker::RecordFilePath(f.Bin()), clock,
                                                             files, runtime::Timings::Standard().fuse);
         for (int i = 0; i < 3; ++i) records.appendFile(35, 1000, 1);
       },
       true, "fuse", Verdict::kWarn, "waits 20 minutes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMetadata endpoint;
    endpoint.AddCredential("TMPACCESS", "TMPSECRET");
    endpoint.AddCredential("AK", "SK");
    endpoint.SetCredentials("TMPACCESS", "TMPSECRET", "TOKEN");
    endpoint.SetIdentity("i-fake-0001", "p-fake-0001");
    AnswerSignedGets(endpoint, 405, std::chrono::seconds(0));
    Folder folder(endpoint);
    c.breakage(folder, endpoint);
    const Report report = RunChecks(folder, c.allow_loopback);
    bool found = false;
    for (const auto& f : report.About(c.subject)) {
      if (f.verdict == c.verdict && f.text.find(c.says) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << Text(report);
    EXPECT_EQ(report.Failed(), c.verdict == Verdict::kFail) << Text(report);
  }
}

}  // namespace
}  // namespace agent::app::check
