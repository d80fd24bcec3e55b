#include "vyn/config/plugin_config.h"

#include <utility>

#include "core/config/config_file.h"
#include "core/logs/loggers.h"

namespace agent::vyn::config {

namespace cfg = core::config;

PluginKind KindOf(std::string_view type) {
  if (type.empty() || type == "Agent") return PluginKind::kDefault;
  if (type == "Custom Monitor") return PluginKind::kCustomMonitor;
  if (type == "Event") return PluginKind::kEvent;
  return PluginKind::kIgnored;
}

std::expected<PluginConfig, std::string> ParsePluginConfig(std::string_view text) {
  return core::json::DecodeFirst<PluginConfig>(text);
}

void CorrectPluginConfig(PluginConfig& config) {
  auto& log = core::logs::Vyn();
  for (std::size_t i = 0; i < config.Plugins.size(); ++i) {
    auto& plugin = config.Plugins[i];
    log.debug("Plugin config[{}] is {}", i, plugin);
    if (KindOf(plugin.Type) != PluginKind::kIgnored && plugin.Crontime < kMinCrontime) {
      log.warn("Plugin({}) crontime is {}, less than the default crontime {} seconds. Use default crontime.", plugin,
               plugin.Crontime, kMinCrontime);
      plugin.Crontime = kMinCrontime;
    }
    // Negative counts are left as they are.
    if (plugin.MaxTimeoutProcNum == 0 || plugin.MaxTimeoutProcNum > kMaxTimeoutProcNum) {
      log.warn("Plugin({}) max_timeout_proc_num is: {}, set it to default value({})", plugin,
               plugin.MaxTimeoutProcNum, kMaxTimeoutProcNum);
      plugin.MaxTimeoutProcNum = kMaxTimeoutProcNum;
    }
  }
}

PluginConfigStore::PluginConfigStore(std::string program_dir, runtime::Files& files)
    : path_(std::move(program_dir) + std::string(kPluginConfigPath)), files_(files) {}

std::expected<std::shared_ptr<const PluginConfig>, const cfg::ConfigError*> PluginConfigStore::ReadPluginConfig()
    const {
  auto parsed = cfg::LoadConfigFile(files_, core::logs::Vyn(), path_,
                                    {.open_failed = "Open vyn plugins configuration file error",
                                     .parse_failed = "Parsing vyn plugins configuration file error",
                                     .loaded = "Successfully loaded vyn plugins configuration file"},
                                    ParsePluginConfig);
  if (!parsed) return std::unexpected(parsed.error());
  CorrectPluginConfig(*parsed);
  return std::make_shared<const PluginConfig>(std::move(*parsed));
}

void PluginConfigStore::InitPluginConfig() {
  {
    std::lock_guard lock(mutex_);
    if (pluginConfig_) return;
  }
  std::lock_guard load(pmutex_);
  {
    // A caller that waited on the lock finds what the first caller loaded.
    std::lock_guard lock(mutex_);
    if (pluginConfig_) return;
  }
  auto read = ReadPluginConfig();
  if (!read) return;
  std::lock_guard lock(mutex_);
  pluginConfig_ = std::move(*read);
}

std::shared_ptr<const PluginConfig> PluginConfigStore::GetPluginConfig() {
  InitPluginConfig();
  std::lock_guard lock(mutex_);
  return pluginConfig_;
}

std::vector<PluginEntry> PluginConfigStore::KindList(PluginKind kind, std::vector<PluginEntry>& cache) {
  {
    std::lock_guard lock(mutex_);
    if (!cache.empty()) return cache;
  }
  const auto config = GetPluginConfig();
  std::vector<PluginEntry> list;
  if (config) {
    for (const auto& plugin : config->Plugins) {
      if (KindOf(plugin.Type) != kind) continue;
      if (kind == PluginKind::kCustomMonitor) core::logs::Vyn().debug("Custom monitor plugin config is: {}", plugin);
      if (kind == PluginKind::kEvent) core::logs::Vyn().debug("Event plugin config is: {}", plugin);
      // Shares ownership of the whole configuration, so the entry lives as long as its user.
      list.emplace_back(config, &plugin);
    }
  }
  std::lock_guard lock(mutex_);
  cache = list;
  return list;
}

std::vector<PluginEntry> PluginConfigStore::GetDefaultPluginConfig() {
  return KindList(PluginKind::kDefault, defaultPluginConfigs_);
}

std::vector<PluginEntry> PluginConfigStore::GetCustomMonitorPluginConfig() {
  return KindList(PluginKind::kCustomMonitor, customMonitorPluginConfigs_);
}

std::vector<PluginEntry> PluginConfigStore::GetEventPluginConfig() {
  return KindList(PluginKind::kEvent, eventPluginConfigs_);
}

}  // namespace agent::vyn::config
