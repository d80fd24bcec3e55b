#include "assistant/config/assistant_config.h"

#include <utility>

#include "core/config/config_file.h"
#include "core/logs/loggers.h"
#include "runtime/task.h"

namespace agent::assistant::config {

namespace logs = core::logs;

std::expected<AssistantConfig, const core::config::ConfigError*> ReadConfig(runtime::Files& files,
                                                                          const std::string& dir) {
  static constexpr core::config::ConfigFileTexts kTexts{
      .open_failed = "Open assistant configuration file error",
      .parse_failed = "Parsing assistant configuration file error",
      .loaded = "Successfully loaded assistant configuration file"};
  auto& log = logs::Assistant();
  // Unlike core::config::ReadConfigFile, a file that opened but could not be read is as good as
  // missing here, logged as an open error.
  auto content = files.Read(dir + "/" + kConfigFileName);
  if (!content) {
    log.error("{}: {}", kTexts.open_failed, content.error().message);
    return std::unexpected(&core::config::NoConfigFileFound);
  }
  return core::config::ParseConfigText(log, *content, kTexts, core::json::DecodeFirst<AssistantConfig>);
}

AssistantConfigStore::AssistantConfigStore(std::string dir, runtime::Clock& clock, runtime::Files& files,
                                           runtime::Duration retry,
                                           std::function<std::string(std::stop_token)> monitoring_endpoint)
    : dir_(std::move(dir)),
      clock_(clock),
      files_(files),
      retry_(retry),
      monitoring_endpoint_(std::move(monitoring_endpoint)) {}

std::shared_ptr<const AssistantConfig> AssistantConfigStore::Current() const {
  std::lock_guard lock(current_mutex_);
  return assistantConfig;
}

void AssistantConfigStore::InitConfig(std::stop_token stop) {
  if (Current()) return;
  std::lock_guard load_lock(mutex);
  if (Current()) return;

  auto record = ReadConfig(files_, dir_);
  if (!record && runtime::SleepFor(clock_, stop, retry_)) record = ReadConfig(files_, dir_);
  AssistantConfig loaded;
  if (record) {
    loaded = std::move(*record);
  } else {
    loaded.Endpoint = monitoring_endpoint_ ? monitoring_endpoint_(stop) : std::string();
  }
  loaded.Enable = true;
  if (loaded.Endpoint.empty()) logs::Assistant().warn("{}", kNoEndpointWarning);
  std::lock_guard lock(current_mutex_);
  assistantConfig = std::make_shared<const AssistantConfig>(std::move(loaded));
}

std::shared_ptr<const AssistantConfig> AssistantConfigStore::GetConfig() {
  if (auto current = Current()) return current;
  InitConfig();
  return Current();
}

}  // namespace agent::assistant::config
