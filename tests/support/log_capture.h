#pragma once

#include <spdlog/common.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/logs/loggers.h"

namespace agent::testing {

struct LogRecord {
  std::string logger;  // "common", "vyn" or "assistant"
  spdlog::level::level_enum level = spdlog::level::info;
  std::string message;
};

// Installs the three process-wide loggers at trace level, recording every message, and puts
// the previous loggers back when destroyed. One capture at a time per process.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> Records() const;
  // Messages that contain `text` (at `level`, when given).
  std::size_t Count(std::string_view text) const;
  std::size_t Count(spdlog::level::level_enum level, std::string_view text) const;
  bool Contains(std::string_view text) const { return Count(text) > 0; }
  bool Contains(spdlog::level::level_enum level, std::string_view text) const { return Count(level, text) > 0; }
  // Every recorded message joined with line feeds, for failure output.
  std::string Dump() const;
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  core::logs::Loggers previous_;
};

}  // namespace agent::testing
