#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace agent::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> Snapshot() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  // base_sink holds mutex_ while these run.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back(LogRecord{std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                                 std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  previous_ = {core::logs::CommonPtr(), core::logs::VynPtr(), core::logs::AssistantPtr()};
  auto make = [this](const char* name) {
    auto logger = std::make_shared<spdlog::logger>(name, sink_);
    logger->set_level(spdlog::level::trace);
    return logger;
  };
  core::logs::Install({make("common"), make("vyn"), make("assistant")});
}

LogCapture::~LogCapture() { core::logs::Install(previous_); }

std::vector<LogRecord> LogCapture::Records() const { return sink_->Snapshot(); }

std::size_t LogCapture::Count(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& r : sink_->Snapshot()) {
    if (r.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

std::size_t LogCapture::Count(spdlog::level::level_enum level, std::string_view text) const {
  std::size_t n = 0;
  for (const auto& r : sink_->Snapshot()) {
    if (r.level == level && r.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

std::string LogCapture::Dump() const {
  std::string out;
  for (const auto& r : sink_->Snapshot()) {
    out += r.logger + " [" + [&] { auto v = spdlog::level::to_string_view(r.level); return std::string(v.data(), v.size()); }() + "] " + r.message + "\n";
  }
  return out;
}

void LogCapture::Clear() { sink_->Clear(); }

}  // namespace agent::testing
