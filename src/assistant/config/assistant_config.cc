#include "assistant/config/assistant_config.h"

#include <utility>

#include "core/logs/loggers.h"
#include "platform/files.h"
#include "runtime/task.h"

namespace agent::assistant::config {

namespace logs = core::logs;

std::expected<AssistantConfig, const core::config::ConfigError*> ReadConfig(const std::string& dir) {
  const std::string path = dir + "/" + kConfigFileName;
  // Read through the platform layer: by the file's wide name on Windows, and with a handle that
  // no child process inherits. A file that cannot be read is as good as missing.
  auto content = platform::ReadWholeFile(path);
  if (!content) {
    logs::Assistant().error("Open assistant configuration file error: {}", content.error().message);
    return std::unexpected(&core::config::NoConfigFileFound);
  }
  auto record = core::json::DecodeFirst<AssistantConfig>(*content);
  if (!record) {
    logs::Assistant().error("Parsing assistant configuration file error: {}", record.error());
    return std::unexpected(&core::config::ConfigFileValidationError);
  }
  logs::Assistant().info("Successfully loaded assistant configuration file");
  return *record;
}

AssistantConfigStore::AssistantConfigStore(std::string dir, runtime::Clock& clock, runtime::Duration retry,
                                           std::function<std::string(std::stop_token)> monitoring_endpoint)
    : dir_(std::move(dir)), clock_(clock), retry_(retry), monitoring_endpoint_(std::move(monitoring_endpoint)) {}

std::shared_ptr<const AssistantConfig> AssistantConfigStore::Current() const {
  std::lock_guard lock(current_mutex_);
  return assistantConfig;
}

void AssistantConfigStore::InitConfig(std::stop_token stop) {
  if (Current()) return;
  std::lock_guard load_lock(mutex);
  if (Current()) return;

  auto record = ReadConfig(dir_);
  if (!record && runtime::SleepFor(clock_, stop, retry_)) record = ReadConfig(dir_);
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
