#pragma once

// What the whole-process tests of the built agent and agent-fast share: a fresh folder holding
// copies of the executables and their configuration files, every address on a fake endpoint on
// loopback, and readers of what the endpoint and the folder received.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/heartbeat/records.h"
#include "core/json/json.h"
#include "platform/build_info.h"
#include "platform/host.h"
#include "platform/native_text.h"
#include "support/fake_endpoint.h"

namespace agent::app {

namespace fs = std::filesystem;

// The project and instance the fake metadata service reports; they win over conf.json.
inline constexpr const char* kStatusPath = "/V1.0/p-fake-0001/agent-status";
inline constexpr const char* kClosedEndpoint = "http://127.0.0.1:1";
inline constexpr const char* kHibernation = "for hibernation";

// An executable's file name on the build's system ("agent", "agent.exe").
inline std::string ExeName(const std::string& name) {
  return platform::OsName() == "windows" ? name + ".exe" : name;
}

inline std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::size_t CountIn(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A folder holding copies of both executables and the configuration files. `name` (UTF-8) is
// part of the folder's name.
class AgentFolder {
 public:
  explicit AgentFolder(const std::string& name = "agent-process-test") {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           platform::PathFromUtf8(name + "-" + std::to_string(platform::OwnPid()) + "-" + std::to_string(++counter));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* exe : {"agent", "agent-fast"}) {
      fs::copy_file(fs::path(AGENT_BINARY_DIR) / ExeName(exe), dir_ / ExeName(exe));
    }
    // Every logger writes at debug level to a file the test reads.
    Write("logs_config.xml", R"(<logs>
  <common><![CDATA[
<logger level="debug">
  <file filename="logs/common.log"/>
</logger>
]]></common>
  <vyn><![CDATA[
<logger level="debug">
  <file filename="logs/vyn.log"/>
</logger>
]]></vyn>
</logs>
)");
  }
  ~AgentFolder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  AgentFolder(const AgentFolder&) = delete;
  AgentFolder& operator=(const AgentFolder&) = delete;

  // conf.json with the metadata service at `metadata`; monitoring and assistant at `endpoint`.
  void Configure(const std::string& metadata, const std::string& endpoint) const {
    WriteGeneral(metadata);
    const std::string service =
        R"({"Enable":true,"Endpoint":")" + endpoint + R"(","EnablePlugin":false,"ExternalService":""})";
    Write("conf_vyn.json", service);
    Write("conf_assistant.json", service);
  }
  // The fuse thresholds lie far above what the agent uses unless `memory_second` is given.
  void WriteGeneral(const std::string& metadata, std::uint64_t memory_second = 8589934592) const {
    Write("conf.json", R"({"InstanceId":"i-conf","ProjectId":"p-conf","AccessKey":"CONFAK","SecretKey":"CONFSK",)"
                       R"("RegionId":"region-1","ClientPort":0,"PortNum":0,)"
                       R"("cpu_first_pct_threshold":400,"memory_first_threshold":4294967296,)"
                       R"("cpu_second_pct_threshold":400,"memory_second_threshold":)" +
                       std::to_string(memory_second) + R"(,"MetadataEndpoint":")" + metadata + R"("})");
  }
  // agent-fast under the product's name, which the single-instance guard goes by.
  void FastAsAgent() const {
    fs::copy_file(fs::path(AGENT_BINARY_DIR) / ExeName("agent-fast"), dir_ / ExeName("agent"),
                  fs::copy_options::overwrite_existing);
  }
  void Write(const std::string& name, const std::string& content) const {
    const auto part = dir_ / (name + ".part");
    std::ofstream(part, std::ios::binary | std::ios::trunc) << content;
    fs::rename(part, dir_ / name);
  }
  std::string VynLog() const { return ReadFile(dir_ / "logs" / "vyn.log"); }
  bool VynLogHas(const std::string& text) const { return VynLog().find(text) != std::string::npos; }
  fs::path Path() const { return dir_; }
  std::string LockFile() const { return ReadFile(dir_ / "vynAgent.pid"); }

 private:
  fs::path dir_;
};

// The heartbeats the endpoint received, decoded, in order of arrival.
// Heartbeats under any project: while conf.json and the metadata disagree, the project in force
// alternates between the two from one configuration load to the next.
inline std::vector<testing::RecordedRequest> StatusRequests(testing::FakeMetadata& endpoint) {
  std::vector<testing::RecordedRequest> out;
  for (auto& r : endpoint.Requests()) {
    if (r.path.ends_with("/agent-status")) out.push_back(std::move(r));
  }
  return out;
}

inline std::vector<core::heartbeat::HBEntity> Heartbeats(testing::FakeMetadata& endpoint) {
  std::vector<core::heartbeat::HBEntity> out;
  for (const auto& r : StatusRequests(endpoint)) {
    EXPECT_TRUE(r.is_signed && r.signature_valid) << r.signature_error;
    auto hb = core::json::Decode<core::heartbeat::HBEntity>(r.body);
    EXPECT_TRUE(hb.has_value()) << r.body;
    if (hb) out.push_back(*hb);
  }
  return out;
}

inline std::size_t CountStatus(const std::vector<core::heartbeat::HBEntity>& hbs, const std::string& status) {
  std::size_t n = 0;
  for (const auto& hb : hbs) n += hb.Status == status ? 1 : 0;
  return n;
}

// The metadata service and the monitoring endpoint in one fake; it knows both credentials.
struct Endpoint : testing::FakeMetadata {
  Endpoint() {
    AddCredential("TMPACCESS", "TMPSECRET");
    AddCredential("CONFAK", "CONFSK");
  }
};

}  // namespace agent::app
