#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/config/errors.h"
#include "core/json/json.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/timings.h"

namespace agent::vyn::config {

// HbProcess and VYNConfig: type and member names kept as the design documents have them; the keys
// written and read are in the JsonFields below.
// A process whose CPU and memory are collected on their own.
struct HbProcess {
  std::string Pname{};
  int32_t Pid = 0;

  bool operator==(const HbProcess&) const = default;
};

// The monitoring configuration: conf_vyn.json plus the runtime settings of the heartbeat answers.
// After the first load the file supplies only Endpoint, EnablePlugin and ExternalService; Enable
// and the two process lists follow the heartbeat settings.
struct VYNConfig {
  bool Enable = false;
  std::string Endpoint{};
  std::vector<HbProcess> EnableProcessList{};
  std::vector<std::string> SpecifiedProcList{};
  bool EnablePlugin = false;
  // Read from the file only; the namespace rule uses the general configuration's field.
  std::string ExternalService{};

  bool operator==(const VYNConfig&) const = default;
};

inline constexpr auto JsonFields(std::type_identity<HbProcess>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("name", &HbProcess::Pname), json::Field("pid", &HbProcess::Pid)};
}

inline constexpr auto JsonFields(std::type_identity<VYNConfig>) {
  namespace json = agent::core::json;
  using C = VYNConfig;
  return std::tuple{json::Field("Enable", &C::Enable),
                    json::Field("Endpoint", &C::Endpoint),
                    json::Field("enable_processes", &C::EnableProcessList),
                    json::Field("specified_procs", &C::SpecifiedProcList),
                    json::Field("EnablePlugin", &C::EnablePlugin),
                    json::Field("ExternalService", &C::ExternalService)};
}

inline constexpr const char* kConfigFileName = "conf_vyn.json";

// Logged at every load of a file without an endpoint (the package ships it so): nothing goes to
// the monitoring endpoint, so nothing goes to an address the operator has not chosen.
inline constexpr const char* kNoEndpointWarning =
    "Endpoint of conf_vyn.json is empty: no heartbeat and no monitoring data are sent until it is set";

// The pure part of ReadConfig: the first JSON value of a conf_vyn.json text.
std::expected<VYNConfig, std::string> ParseConfig(std::string_view text);

// Owns the current monitoring configuration. The stored record is never edited in place: every
// change copies it, changes the copy and publishes it, all under mutex_, so a reader that took a
// snapshot (or a list out of one) keeps a consistent value.
class ConfigStore {
 public:
  // `config_dir`: the directory holding conf_vyn.json (forward slashes, no trailing slash).
  // `retry`: the wait between failed loads, on `clock`. `files`: what the file is read through.
  ConfigStore(std::string config_dir, runtime::Clock& clock, runtime::Files& files, runtime::Duration retry);

  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Reads a new record from the file; does not touch the current one.
  std::expected<std::shared_ptr<VYNConfig>, const core::config::ConfigError*> ReadConfig() const;

  // Loads the file if nothing is loaded yet, retrying until it loads; Enable is then set to true
  // whatever the file says. A stop request ends the retries (nothing is loaded then).
  void InitConfig(std::stop_token stop = {});

  // The current record; loads it first when there is none (waiting as InitConfig does). Null
  // only when a stop request ended that wait.
  std::shared_ptr<const VYNConfig> GetConfig(std::stop_token stop = {});

  // As GetConfig, but waits at most `limit` for a first load (its own or one under way in
  // another task); null when nothing has loaded by then.
  std::shared_ptr<const VYNConfig> GetConfigWithin(runtime::Duration limit);

  // Re-reads the file until it loads (or a stop is requested) and publishes it with Enable and
  // both process lists of the record current at that moment.
  void ReloadConfig(std::stop_token stop = {});

  // Endpoint of the current record; empty while nothing is loaded.
  std::string Endpoint() const;

  // Applies `change` to a copy of the current record and publishes the copy. Returns false (and
  // changes nothing) while nothing is loaded.
  bool Update(const std::function<void(VYNConfig&)>& change);

  bool HasConfig() const;
  const std::string& ConfigPath() const { return path_; }

 private:
  std::shared_ptr<const VYNConfig> Current() const;
  // Reads the file until it loads, a stop is requested or `deadline` passes; init_mutex_ held.
  void LoadFirst(std::stop_token stop, runtime::MonotonicTime deadline);

  const std::string path_;
  runtime::Clock& clock_;
  runtime::Files& files_;
  const runtime::Duration retry_;

  std::timed_mutex init_mutex_;  // serialises first loads
  mutable std::mutex mutex_;
  // Named after the design documents' vynConfig, with the trailing underscore of members.
  std::shared_ptr<const VYNConfig> vynConfig_;  // guarded by mutex_; null until the first load
};

}  // namespace agent::vyn::config
