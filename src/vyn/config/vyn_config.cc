#include "vyn/config/vyn_config.h"

#include <algorithm>
#include <utility>

#include "core/config/config_file.h"
#include "core/logs/loggers.h"
#include "runtime/task.h"

namespace agent::vyn::config {

namespace cfg = core::config;

std::expected<VYNConfig, std::string> ParseConfig(std::string_view text) {
  return core::json::DecodeFirst<VYNConfig>(text);
}

ConfigStore::ConfigStore(std::string config_dir, runtime::Clock& clock, runtime::Files& files, runtime::Duration retry)
    : path_(std::move(config_dir) + "/" + kConfigFileName), clock_(clock), files_(files), retry_(retry) {}

std::shared_ptr<const VYNConfig> ConfigStore::Current() const {
  std::lock_guard lock(mutex_);
  return vynConfig_;
}

bool ConfigStore::HasConfig() const { return Current() != nullptr; }

std::expected<std::shared_ptr<VYNConfig>, const cfg::ConfigError*> ConfigStore::ReadConfig() const {
  auto& log = core::logs::Vyn();
  auto parsed = cfg::LoadConfigFile(files_, log, path_,
                                    {.open_failed = "Open vyn configuration file error",
                                     .parse_failed = "Parsing vyn configuration file error",
                                     .loaded = "Successfully loaded vyn configuration file"},
                                    ParseConfig);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->Endpoint.empty()) log.warn("{}", kNoEndpointWarning);
  return std::make_shared<VYNConfig>(std::move(*parsed));
}

void ConfigStore::InitConfig(std::stop_token stop) {
  if (HasConfig()) return;
  std::lock_guard init(init_mutex_);
  LoadFirst(stop, runtime::MonotonicTime::max());
}

void ConfigStore::LoadFirst(std::stop_token stop, runtime::MonotonicTime deadline) {
  while (true) {
    // A caller that waited on the lock, or on a retry, finds what another load published.
    if (HasConfig()) return;
    auto record = ReadConfig();
    if (record) {
      (*record)->Enable = true;
      std::lock_guard lock(mutex_);
      vynConfig_ = std::move(*record);
      return;
    }
    core::logs::Vyn().error("{}", record.error()->message);
    const auto now = clock_.Now();
    if (now >= deadline) return;
    const auto left = std::chrono::duration_cast<runtime::Duration>(deadline - now);
    if (!runtime::SleepFor(clock_, stop, std::min(retry_, left))) return;
  }
}

std::shared_ptr<const VYNConfig> ConfigStore::GetConfig(std::stop_token stop) {
  if (auto current = Current()) return current;
  InitConfig(stop);
  return Current();
}

std::shared_ptr<const VYNConfig> ConfigStore::GetConfigWithin(runtime::Duration limit) {
  if (auto current = Current()) return current;
  const auto deadline = clock_.Now() + limit;
  // Waiting for another caller's load is waiting on a lock, measured by the system.
  std::unique_lock init(init_mutex_, limit);
  if (init.owns_lock()) LoadFirst({}, deadline);
  return Current();
}

void ConfigStore::ReloadConfig(std::stop_token stop) {
  std::shared_ptr<VYNConfig> record;
  while (true) {
    auto read = ReadConfig();
    if (read) {
      record = std::move(*read);
      break;
    }
    core::logs::Vyn().error("Reload vyn config error is {}", read.error()->message);
    if (!runtime::SleepFor(clock_, stop, retry_)) return;
  }
  std::lock_guard lock(mutex_);
  // Before the first load there are no runtime settings to keep; the first load still forces
  // Enable on.
  if (vynConfig_) {
    record->Enable = vynConfig_->Enable;
    record->EnableProcessList = vynConfig_->EnableProcessList;
    record->SpecifiedProcList = vynConfig_->SpecifiedProcList;
  } else {
    record->Enable = true;
  }
  vynConfig_ = std::move(record);
}

std::string ConfigStore::Endpoint() const {
  auto current = Current();
  return current ? current->Endpoint : std::string();
}

bool ConfigStore::Update(const std::function<void(VYNConfig&)>& change) {
  std::lock_guard lock(mutex_);
  if (!vynConfig_) return false;
  auto copy = std::make_shared<VYNConfig>(*vynConfig_);
  change(*copy);
  vynConfig_ = std::move(copy);
  return true;
}

}  // namespace agent::vyn::config
