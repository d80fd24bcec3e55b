#include "core/config/config_file.h"

#include "platform/files.h"

namespace agent::core::config {

std::expected<std::string, const ConfigError*> ReadConfigFile(runtime::Files& files, spdlog::logger& log,
                                                              const std::string& path, const ConfigFileTexts& texts) {
  auto content = files.Read(path);
  if (!content && platform::IsOpenError(content.error())) {
    log.error("{}: {}", texts.open_failed, content.error().message);
    return std::unexpected(&NoConfigFileFound);
  }
  if (!content) {
    log.error("{}: {}", texts.parse_failed, "read " + path + " failed");
    return std::unexpected(&ConfigFileValidationError);
  }
  return std::move(*content);
}

}  // namespace agent::core::config
