#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <tuple>
#include <type_traits>

#include "core/config/errors.h"
#include "core/json/json.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/timings.h"

namespace agent::assistant::config {

// The record of conf_assistant.json. Only Endpoint is used; Enable is forced to true after
// every load, because the assistant always runs.
struct AssistantConfig {
  bool Enable = false;
  std::string Endpoint;
  bool EnablePlugin = false;
  std::string ExternalService;
};

inline constexpr auto JsonFields(std::type_identity<AssistantConfig>) {
  namespace json = agent::core::json;
  using C = AssistantConfig;
  return std::tuple{json::Field("Enable", &C::Enable), json::Field("Endpoint", &C::Endpoint),
                    json::Field("EnablePlugin", &C::EnablePlugin),
                    json::Field("ExternalService", &C::ExternalService)};
}

inline constexpr const char* kConfigFileName = "conf_assistant.json";

// Logged once at start when the loaded endpoint is empty (also when the fallback gave an empty
// one): the assistant then sends nothing and never runs a task. The record is never reloaded.
inline constexpr const char* kNoEndpointWarning =
    "The assistant endpoint is empty (Endpoint of conf_assistant.json, or of conf_vyn.json when that file cannot "
    "be read): the assistant sends no heartbeat and runs no task until it is set and the agent is started again";

// Reads `dir` + "/conf_assistant.json" (only its first JSON value) through `files`. The errors
// are the shared values NoConfigFileFound (also for a file that opened but could not be read)
// and ConfigFileValidationError.
std::expected<AssistantConfig, const core::config::ConfigError*> ReadConfig(runtime::Files& files,
                                                                          const std::string& dir);

// Owns the assistant configuration: loaded once, never reloaded.
class AssistantConfigStore {
 public:
  // `dir`: directory of conf_assistant.json, read through `files`. `retry`: wait before the
  // second read.
  // `monitoring_endpoint`: gives the monitoring configuration's Endpoint, the fallback when the
  // file cannot be read twice; it waits for that configuration to load (until a stop).
  AssistantConfigStore(std::string dir, runtime::Clock& clock, runtime::Files& files, runtime::Duration retry,
                       std::function<std::string(std::stop_token)> monitoring_endpoint);

  AssistantConfigStore(const AssistantConfigStore&) = delete;
  AssistantConfigStore& operator=(const AssistantConfigStore&) = delete;

  // Loads the record when there is none: the file, once more after `retry`, else the fallback.
  // A stop request cuts the waits short (the fallback then gives what it has).
  void InitConfig(std::stop_token stop = {});

  // The loaded record; loads it first when there is none. Never null.
  std::shared_ptr<const AssistantConfig> GetConfig();

 private:
  std::shared_ptr<const AssistantConfig> Current() const;

  const std::string dir_;
  runtime::Clock& clock_;
  runtime::Files& files_;
  const runtime::Duration retry_;
  const std::function<std::string(std::stop_token)> monitoring_endpoint_;

  // mutex and assistantConfig keep the names the design documents give them.
  std::mutex mutex;  // serialises first loads
  mutable std::mutex current_mutex_;
  std::shared_ptr<const AssistantConfig> assistantConfig;  // guarded by current_mutex_; set once
};

}  // namespace agent::assistant::config
