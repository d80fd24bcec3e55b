#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/config/errors.h"
#include "core/json/json.h"
#include "runtime/files.h"

namespace agent::vyn::config {

// EachPluginConfig and PluginConfig: type and member names kept as the design documents have them; the
// keys read are in the JsonFields below.
// One plugin program of plugins/conf.json.
struct EachPluginConfig {
  // Run as given, without arguments.
  std::string Path{};
  // Run period in seconds; also the unit of the run time-out.
  int64_t Crontime = 0;
  std::string Type{};
  // A run is killed after MaxTimeoutProcNum x Crontime seconds.
  int64_t MaxTimeoutProcNum = 0;

  bool operator==(const EachPluginConfig&) const = default;
};

struct PluginConfig {
  std::vector<EachPluginConfig> Plugins{};

  bool operator==(const PluginConfig&) const = default;
};

inline constexpr auto JsonFields(std::type_identity<EachPluginConfig>) {
  namespace json = agent::core::json;
  using C = EachPluginConfig;
  return std::tuple{json::Field("path", &C::Path), json::Field("crontime", &C::Crontime),
                    json::Field("type", &C::Type), json::Field("max_timeout_proc_num", &C::MaxTimeoutProcNum)};
}

inline constexpr auto JsonFields(std::type_identity<PluginConfig>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("plugins", &PluginConfig::Plugins)};
}

// Appended to the program's directory: the file lies in "plugins" beside that directory.
inline constexpr std::string_view kPluginConfigPath = "/.././plugins/conf.json";
// Shortest period of the three plugin kinds, and their default.
inline constexpr int64_t kMinCrontime = 60;
// Largest number of periods a run may take, and the default.
inline constexpr int64_t kMaxTimeoutProcNum = 5;

enum class PluginKind { kDefault, kCustomMonitor, kEvent, kIgnored };

// The kind of a "type" value (exact, case-sensitive): "" or "Agent", "Custom Monitor", "Event";
// anything else is ignored.
PluginKind KindOf(std::string_view type);

// An entry shared with the scheduler that runs it; it keeps the whole loaded file alive and is
// never changed after loading.
using PluginEntry = std::shared_ptr<const EachPluginConfig>;

// The pure part of ReadPluginConfig: the first JSON value of a plugins/conf.json text.
std::expected<PluginConfig, std::string> ParsePluginConfig(std::string_view text);

// Logs every entry and brings out-of-range periods and time-out counts of the runnable kinds to
// their defaults, with one warning each.
void CorrectPluginConfig(PluginConfig& config);

// Owns the plugin configuration. It is read once, when the monitoring service initialises; a
// failed load leaves nothing loaded, so a later getter reads (and logs) again.
class PluginConfigStore {
 public:
  // `program_dir`: the program's directory (forward slashes, no trailing slash). `files`: what
  // the file is read through.
  PluginConfigStore(std::string program_dir, runtime::Files& files);

  PluginConfigStore(const PluginConfigStore&) = delete;
  PluginConfigStore& operator=(const PluginConfigStore&) = delete;

  // Reads and corrects a new configuration; does not touch the loaded one.
  std::expected<std::shared_ptr<const PluginConfig>, const core::config::ConfigError*> ReadPluginConfig() const;

  // Loads the file when nothing is loaded; errors are logged by ReadPluginConfig only.
  void InitPluginConfig();

  // The loaded configuration, loading it first when there is none; null when that fails.
  std::shared_ptr<const PluginConfig> GetPluginConfig();

  // The entries of each kind in file order, possibly none.
  std::vector<PluginEntry> GetDefaultPluginConfig();
  std::vector<PluginEntry> GetCustomMonitorPluginConfig();
  std::vector<PluginEntry> GetEventPluginConfig();

  const std::string& ConfigPath() const { return path_; }

 private:
  std::vector<PluginEntry> KindList(PluginKind kind, std::vector<PluginEntry>& cache);

  const std::string path_;
  runtime::Files& files_;

  // Named after the design documents' pmutex, pluginConfig and the three kind lists, with the trailing
  // underscore of members.
  std::mutex pmutex_;  // serialises loads
  mutable std::mutex mutex_;
  std::shared_ptr<const PluginConfig> pluginConfig_;     // guarded by mutex_; null until a load succeeds
  std::vector<PluginEntry> defaultPluginConfigs_;        // guarded by mutex_; built on first use
  std::vector<PluginEntry> customMonitorPluginConfigs_;  // guarded by mutex_
  std::vector<PluginEntry> eventPluginConfigs_;          // guarded by mutex_
};

}  // namespace agent::vyn::config

// Log form of an entry: {path crontime type max_timeout_proc_num}.
template <>
struct fmt::formatter<agent::vyn::config::EachPluginConfig> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const agent::vyn::config::EachPluginConfig& p, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {} {}}}", p.Path, p.Crontime, p.Type, p.MaxTimeoutProcNum);
  }
};
