#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "assistant/utils/request_utils.h"
#include "core/json/json.h"
#include "platform/host.h"
#include "platform/result.h"
#include "runtime/channel.h"
#include "runtime/task_group.h"
#include "runtime/timings.h"

namespace agent::assistant::heartbeat {

// Type and member names of the records below kept as the design documents have them; the keys written
// and read are in the JsonFields below.
// Declared for the endpoint's schema; the agent never fills them, so "metric" and
// "extension" never appear in a body.
struct Metric {};
struct Extension {};
inline core::json::Json ToJsonValue(const Metric&) { return core::json::Json::object(); }
inline std::expected<void, std::string> FromJsonValue(const core::json::Json&, Metric&) { return {}; }
inline core::json::Json ToJsonValue(const Extension&) { return core::json::Json::object(); }
inline std::expected<void, std::string> FromJsonValue(const core::json::Json&, Extension&) { return {}; }

struct Env {
  std::string Hostname;
  std::string IP;
  std::string Arch;
  std::string OS;
  std::string Distro;
  std::string DistroVersion;
};

inline constexpr auto JsonFields(std::type_identity<Env>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("hostname", &Env::Hostname),
                    json::Field("ip", &Env::IP),
                    json::Field("arch", &Env::Arch),
                    json::Field("os", &Env::OS),
                    json::Field("distro", &Env::Distro, json::kOmitEmpty),
                    json::Field("distro_version", &Env::DistroVersion, json::kOmitEmpty)};
}

struct Heartbeat {
  std::string InstanceID;
  std::string Version;
  std::string User;
  std::int64_t PID = 0;
  std::string Status;
  std::optional<heartbeat::Metric> Metric;
  std::vector<heartbeat::Extension> Extension;
  std::optional<Env> EnvInfo;
};

inline constexpr auto JsonFields(std::type_identity<Heartbeat>) {
  namespace json = agent::core::json;
  using H = Heartbeat;
  return std::tuple{json::Field("instance_id", &H::InstanceID),
                    json::Field("version", &H::Version, json::kOmitEmpty),
                    json::Field("user", &H::User, json::kOmitEmpty),
                    json::Field("pid", &H::PID, json::kOmitEmpty),
                    json::Field("status", &H::Status),
                    json::Field("metric", &H::Metric, json::kOmitEmpty),
                    json::Field("extension", &H::Extension, json::kOmitEmpty),
                    json::Field("env_info", &H::EnvInfo, json::kOmitEmpty)};
}

struct HBConfig {
  bool AssistSwitch = false;
};

inline constexpr auto JsonFields(std::type_identity<HBConfig>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("assist_switch", &HBConfig::AssistSwitch, json::kOmitEmpty)};
}

struct HBResp {
  std::optional<HBConfig> Config;
};

inline constexpr auto JsonFields(std::type_identity<HBResp>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("config", &HBResp::Config, json::kOmitEmpty)};
}

// Type and member names kept as the design documents have them.
struct HeartbeatState {
  std::chrono::system_clock::time_point LastUpdateTime{};
  std::chrono::system_clock::time_point LastUpdateSucceededTime{};
  bool IsEnvReported = false;
};

inline constexpr const char* kHeartbeatVersion = "0.0.1";
inline constexpr const char* kStatusRunning = "RUNNING";

// The text form of the first non-loopback address over the interfaces in their order (any
// family, up or down); the last address examined when all are loopback; "<nil>" when there is
// none or the list could not be read.
// Name kept as the design documents have it.
std::string getFirstIP(const platform::Result<std::vector<platform::NetworkInterface>>& interfaces);

// The outcome of one post: an error, or the answer's record (absent for 204).
using SendResult = std::expected<std::optional<HBResp>, std::string>;

// The assistant's own heartbeat: one cycle posts the body to "/heartbeat" and turns the answer
// into the assist switch.
class Heartbeater {
 public:
  explicit Heartbeater(utils::Link link) : link_(link) {}

  runtime::Clock& Clock() const { return link_.clock; }

  Heartbeater(const Heartbeater&) = delete;
  Heartbeater& operator=(const Heartbeater&) = delete;

  // One cycle. The switch value is posted last; the post waits while the previous value is
  // still queued (or until `stop`).
  // The queue parameter keeps the design documents' name Switch.
  void SendHBExec(runtime::Channel<bool>& Switch, std::stop_token stop);

  // getHB, getEnv, sendHB and updateHBState keep the names the design documents give them.
  Heartbeat getHB();
  std::optional<Env> getEnv();
  SendResult sendHB(const Heartbeat& body);
  void updateHBState(bool succeeded);

  HeartbeatState State() const;

 private:
  const utils::Link link_;
  mutable std::mutex mutex_;
  HeartbeatState HBS;  // guarded by mutex_: overlapping cycles update it
};

// Every `period` (the first one period after the start) starts one SendHBExec in `workers`,
// without waiting for earlier cycles. Returns when `stop` is requested.
void SendHBTicker(Heartbeater& heartbeater, runtime::Channel<bool>& Switch, runtime::Duration period,
                  runtime::TaskGroup& workers, std::stop_token stop);

}  // namespace agent::assistant::heartbeat
