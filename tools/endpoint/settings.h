#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json/json.h"

namespace agent::tools::endpoint {

// What the metadata service tells about the server ("meta_data.json").
struct Identity {
  std::string uuid;
  std::string project_id;
  std::string app_task;  // "meta"/"__app_task", left out of the document when empty
  std::string resource_spec_code = "s3.small.1";  // "meta"/"metering.resourcespeccode"
};

// A configured key pair: requests signed with `access` are checked with `secret`.
struct KeyPair {
  std::string access;
  std::string secret;
};

// The temporary credentials the metadata service hands out ("securitykey"). Requests signed
// with them must also carry the token. No access key: the document is answered 404.
struct TemporaryCredentials {
  std::string access;
  std::string secret;
  std::string securitytoken;
  std::int64_t lifetime_seconds = 3600;  // expiry written into each document handed out
};

// The answer to "/agent-status". `vyn_config` may be given as a JSON string (sent as it is) or as
// any other JSON value (sent as its compact text).
struct AgentStatusAnswer {
  std::string version = "1.2.2";
  std::string download_url;
  std::string md5;
  core::json::Json vyn_config;
};

// How one route misbehaves. A status, a body, a broken body or a generated body replaces the
// normal answer (and then the route has no side effect: a pull hands out nothing); a delay or a
// cut connection alone keeps it, as a peer that did the work and then failed to answer would.
struct Misbehaviour {
  std::int64_t status = 0;  // 0: the normal status
  std::int64_t delay_ms = 0;
  std::optional<std::string> body;
  bool broken_body = false;  // the answer's body cut in the middle, so it does not parse
  std::int64_t times = 0;    // applies to the next `times` requests of the route; 0: to all
  // A body of this many filler bytes (no JSON), sent as it is made: answers far larger than
  // anything the endpoint would hold.
  std::int64_t body_bytes = 0;
  // The connection ends after this many bytes of the body although the answer announced all of
  // them; -1: the whole body is sent.
  std::int64_t cut_after_bytes = -1;
  // The connection is reset (not closed in order) where it is cut; at the start of the body when
  // no cut is given.
  bool reset = false;
  // The body goes in chunks without announcing its length, so the receiver cannot refuse an
  // oversized answer before it arrives.
  bool chunked = false;
  // The body is sent in Latin-1 (every character up to U+00FF as one byte), as a peer with a
  // legacy encoding would.
  bool body_latin1 = false;
};

struct CmdMeta {
  std::string work_path;
  std::string command;
  std::string task_id;
  std::string invocation_id;
};

// A task as the pull answer carries it; written with every key, in this order.
struct PulledTask {
  std::string task_id;
  std::string invocation_id;
  std::string name;
  std::string description;
  std::string command;
  CmdMeta cmd_meta;
  std::string cron;
  std::int64_t timeout = 0;
  std::string type;
};

struct Settings {
  Identity identity;
  std::vector<KeyPair> credentials;
  TemporaryCredentials temporary_credentials;
  AgentStatusAnswer agent_status;
  bool assist_switch = false;
  std::vector<PulledTask> tasks;  // queued at load; each is handed out by one pull
  // Upgrade packages: file name -> local file, served unsigned at GET "/packages/<name>".
  std::map<std::string, std::string> packages;
  // Keyed by route name: "agent-status", "metric-data", "detailed-metric-data", "process-info",
  // "events", "heartbeat", "task/pull", "task/reply", "meta_data.json", "securitykey", "packages".
  std::map<std::string, Misbehaviour> misbehaviour;
  // A signed request whose x-sdk-date is further than this from the endpoint's clock is invalid.
  std::int64_t max_clock_skew_seconds = 900;
};

inline constexpr auto JsonFields(std::type_identity<Identity>) {
  namespace json = core::json;
  return std::tuple{json::Field("uuid", &Identity::uuid), json::Field("project_id", &Identity::project_id),
                    json::Field("app_task", &Identity::app_task),
                    json::Field("resource_spec_code", &Identity::resource_spec_code)};
}
inline constexpr auto JsonFields(std::type_identity<KeyPair>) {
  namespace json = core::json;
  return std::tuple{json::Field("access", &KeyPair::access), json::Field("secret", &KeyPair::secret)};
}
inline constexpr auto JsonFields(std::type_identity<TemporaryCredentials>) {
  namespace json = core::json;
  return std::tuple{json::Field("access", &TemporaryCredentials::access),
                    json::Field("secret", &TemporaryCredentials::secret),
                    json::Field("securitytoken", &TemporaryCredentials::securitytoken),
                    json::Field("lifetime_seconds", &TemporaryCredentials::lifetime_seconds)};
}
inline constexpr auto JsonFields(std::type_identity<AgentStatusAnswer>) {
  namespace json = core::json;
  return std::tuple{json::Field("version", &AgentStatusAnswer::version),
                    json::Field("download_url", &AgentStatusAnswer::download_url),
                    json::Field("md5", &AgentStatusAnswer::md5),
                    json::Field("vyn_config", &AgentStatusAnswer::vyn_config)};
}
inline constexpr auto JsonFields(std::type_identity<Misbehaviour>) {
  namespace json = core::json;
  return std::tuple{json::Field("status", &Misbehaviour::status), json::Field("delay_ms", &Misbehaviour::delay_ms),
                    json::Field("body", &Misbehaviour::body, json::kOmitEmpty),
                    json::Field("broken_body", &Misbehaviour::broken_body),
                    json::Field("times", &Misbehaviour::times),
                    json::Field("body_bytes", &Misbehaviour::body_bytes),
                    json::Field("cut_after_bytes", &Misbehaviour::cut_after_bytes),
                    json::Field("reset", &Misbehaviour::reset),
                    json::Field("chunked", &Misbehaviour::chunked),
                    json::Field("body_latin1", &Misbehaviour::body_latin1)};
}
inline constexpr auto JsonFields(std::type_identity<CmdMeta>) {
  namespace json = core::json;
  return std::tuple{json::Field("work_path", &CmdMeta::work_path), json::Field("command", &CmdMeta::command),
                    json::Field("task_id", &CmdMeta::task_id),
                    json::Field("invocation_id", &CmdMeta::invocation_id)};
}
inline constexpr auto JsonFields(std::type_identity<PulledTask>) {
  namespace json = core::json;
  return std::tuple{json::Field("task_id", &PulledTask::task_id),
                    json::Field("invocation_id", &PulledTask::invocation_id),
                    json::Field("name", &PulledTask::name),
                    json::Field("description", &PulledTask::description),
                    json::Field("command", &PulledTask::command),
                    json::Field("cmd_meta", &PulledTask::cmd_meta),
                    json::Field("cron", &PulledTask::cron),
                    json::Field("timeout", &PulledTask::timeout),
                    json::Field("type", &PulledTask::type)};
}
inline constexpr auto JsonFields(std::type_identity<Settings>) {
  namespace json = core::json;
  return std::tuple{json::Field("identity", &Settings::identity),
                    json::Field("credentials", &Settings::credentials),
                    json::Field("temporary_credentials", &Settings::temporary_credentials),
                    json::Field("agent_status", &Settings::agent_status),
                    json::Field("assist_switch", &Settings::assist_switch),
                    json::Field("tasks", &Settings::tasks),
                    json::Field("packages", &Settings::packages),
                    json::Field("misbehaviour", &Settings::misbehaviour),
                    json::Field("max_clock_skew_seconds", &Settings::max_clock_skew_seconds)};
}

// Reads a settings document; keys missing from it keep the defaults above. A value of the
// wrong type, a misbehaviour for an unknown route or a negative duration is an error.
std::expected<Settings, std::string> ParseSettings(std::string_view text);

// Reads a misbehaviour map alone (route name -> misbehaviour), checked as in the settings.
std::expected<std::map<std::string, Misbehaviour>, std::string> ParseMisbehaviour(std::string_view text);

// Reads one task or an array of tasks.
std::expected<std::vector<PulledTask>, std::string> ParseTasks(std::string_view text);

// The settings as JSON with every secret replaced by "***", for the control API.
std::string RedactedSettingsJson(const Settings& settings);

// The "vyn_config" text sent in the heartbeat answer.
std::string VynConfigText(const AgentStatusAnswer& answer);

// The route names that may misbehave.
const std::vector<std::string_view>& RouteNames();

}  // namespace agent::tools::endpoint
