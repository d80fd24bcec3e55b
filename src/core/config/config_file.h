#pragma once

#include <spdlog/logger.h>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/config/errors.h"
#include "runtime/files.h"

namespace agent::core::config {

// What a configuration file's reader logs at error level, each text followed by ": " and the
// reason, and at info level once the file is loaded.
struct ConfigFileTexts {
  std::string_view open_failed;   // "Open vyn configuration file error"
  std::string_view parse_failed;  // "Parsing vyn configuration file error"
  std::string_view loaded;        // "Successfully loaded vyn configuration file"
};

// The text of a configuration file, read through `files`. A file that cannot be opened is
// NoConfigFileFound; one that was opened but could not be read is ConfigFileValidationError
// ("read <path> failed"), as a decoder reading the file would fail.
std::expected<std::string, const ConfigError*> ReadConfigFile(runtime::Files& files, spdlog::logger& log,
                                                              const std::string& path, const ConfigFileTexts& texts);

// `parse` of a configuration file's text (giving std::expected<record, std::string>): a parse
// error is logged with texts.parse_failed and is ConfigFileValidationError; a record is logged
// with texts.loaded.
template <typename Parse>
auto ParseConfigText(spdlog::logger& log, const std::string& text, const ConfigFileTexts& texts, Parse&& parse)
    -> std::expected<typename std::invoke_result_t<Parse&, const std::string&>::value_type, const ConfigError*> {
  auto parsed = parse(text);
  if (!parsed) {
    log.error("{}: {}", texts.parse_failed, parsed.error());
    return std::unexpected(&ConfigFileValidationError);
  }
  log.info("{}", texts.loaded);
  return std::move(*parsed);
}

// ReadConfigFile, then ParseConfigText.
template <typename Parse>
auto LoadConfigFile(runtime::Files& files, spdlog::logger& log, const std::string& path, const ConfigFileTexts& texts,
                    Parse&& parse)
    -> std::expected<typename std::invoke_result_t<Parse&, const std::string&>::value_type, const ConfigError*> {
  auto text = ReadConfigFile(files, log, path, texts);
  if (!text) return std::unexpected(text.error());
  return ParseConfigText(log, *text, texts, parse);
}

}  // namespace agent::core::config
