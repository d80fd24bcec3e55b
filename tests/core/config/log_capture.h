#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logs/loggers.h"

namespace agent::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// Installs one capturing logger in all three slots for the life of the object and restores
// disabled loggers afterwards. Lines keep only the message text, without any pattern.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    core::logs::Install({logger, logger, logger});
  }
  ~LogCapture() { core::logs::Install({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  // Lines at `level` that contain `part`.
  int Count(spdlog::level::level_enum level, std::string_view part) const {
    int n = 0;
    for (const auto& line : Lines()) {
      if (line.level == level && line.text.find(part) != std::string::npos) ++n;
    }
    return n;
  }
  // Lines at any level that contain `part`.
  int CountAny(std::string_view part) const {
    int n = 0;
    for (const auto& line : Lines()) {
      if (line.text.find(part) != std::string::npos) ++n;
    }
    return n;
  }
  void Clear() {
    std::lock_guard lock(sink_->lines_mutex);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<LogLine> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace agent::testing
