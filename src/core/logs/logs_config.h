#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "runtime/files.h"

namespace agent::core::logs {

// The three logging configuration texts of logs_config.xml: the direct character data (CDATA
// included) of the elements "common", "vyn" and "assistant" under the root, whatever the root is
// called. Child elements of those elements are skipped; a missing element gives an empty text.
// Member names kept as the design documents have them.
struct LogsConfig {
  std::string CommonConfig;
  std::string VynConfig;
  std::string AssistantConfig;
};

// Parses the content of logs_config.xml; the error is the XML reader's description.
std::expected<LogsConfig, std::string> ParseLogsConfig(std::string_view xml);

// Makes the first log file name of a configuration text absolute: the leftmost match of
// filename="(.*).log" (greedy, within one line) is rewritten to filename="<directory>/<name>",
// wherever that exact matched text occurs. The name is prefixed even when already absolute.
// findLogfileName, the getters of LogsConfigStore and loadAppConfig keep the names the design documents
// give them.
std::string findLogfileName(std::string_view text, std::string_view directory);
// The same with GetCurrentDirectory() as the directory.
std::string findLogfileName(std::string_view text);

// logs_config.xml of one program directory, read at most once successfully.
class LogsConfigStore {
 public:
  // `files`: what the file is read through.
  explicit LogsConfigStore(runtime::Files& files) : files_(files) {}

  // Reads GetCurrentDirectory() + "/logs_config.xml". A file that cannot be read or parsed is
  // reported on standard output and leaves the store unloaded with empty texts, so the next
  // getter tries again.
  bool LoadConfig();

  // Each loads the file first while it is not loaded, and gives its text after findLogfileName.
  // getAssistantLog gives an empty text when "assistant" is empty or missing.
  std::string getCommonLog();
  std::string getVynLog();
  std::string getAssistantLog();

  const LogsConfig& logsConfig() const { return logs_config_; }
  bool isLoaded() const { return is_loaded_; }

 private:
  void EnsureLoaded();

  runtime::Files& files_;
  LogsConfig logs_config_;
  bool is_loaded_ = false;
};

// Builds the three loggers from `store` and installs them: common first, then vyn, then
// assistant (the vyn logger itself when the assistant text is empty). A text the logging
// facility rejects is reported on standard error with date and time; a rejected common text
// leaves all three loggers disabled, a rejected vyn text leaves vyn and assistant disabled, and a
// rejected assistant text leaves only the assistant disabled.
void loadAppConfig(LogsConfigStore& store);
// The same with a store of its own that reads through `files`. Called once during start-up,
// after SetProgramPath, before the wiring exists.
void loadAppConfig(runtime::Files& files);

}  // namespace agent::core::logs
