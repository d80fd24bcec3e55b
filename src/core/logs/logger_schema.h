#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace agent::core::logs {

// The logging configuration text: a small XML document, e.g.
//
//   <logger level="info" pattern="%Y-%m-%d %H:%M:%S.%e [%l] %v" flush_on="info">
//     <file filename="/opt/agent/logs/vyn.log"/>
//     <rotating filename="/opt/agent/logs/vyn.log" max_size="10485760" max_files="5"/>
//     <console stream="stdout"/>
//   </logger>
//
// docs/logging.md describes every element and attribute.

struct FileOutput {
  std::string filename;
};

struct RotatingOutput {
  std::string filename;
  std::size_t max_size = 0;
  std::size_t max_files = 0;
};

struct ConsoleOutput {
  bool to_stderr = false;
};

using LogOutput = std::variant<FileOutput, RotatingOutput, ConsoleOutput>;

struct LoggerSpec {
  spdlog::level::level_enum level = spdlog::level::info;
  std::string pattern;
  spdlog::level::level_enum flush_on = spdlog::level::debug;
  std::vector<LogOutput> outputs;
};

inline constexpr std::string_view kDefaultPattern = "%Y-%m-%d %H:%M:%S.%e [%l] %v";
inline constexpr std::size_t kDefaultMaxSize = 10 * 1024 * 1024;
inline constexpr std::size_t kDefaultMaxFiles = 5;

// Reads a configuration text. An empty text, a text that is not well-formed XML, a root other
// than <logger>, an unknown element, attribute, level or stream, a bad number, a missing file
// name, or no output at all is an error whose text says what is wrong.
std::expected<LoggerSpec, std::string> ParseLoggerSpec(std::string_view text);

// Builds a thread-safe spdlog logger named `name` from a configuration text. File outputs create
// their parent directories. Loggers of this process that write the same file share one writer,
// so their lines never interleave inside a line; a file cannot be both a plain and a rotating
// output, nor rotate with two different limits.
std::expected<std::shared_ptr<spdlog::logger>, std::string> BuildLogger(const std::string& name,
                                                                       std::string_view text);

}  // namespace agent::core::logs
