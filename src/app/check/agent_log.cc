#include "app/check/agent_log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <utility>

#include "core/logs/loggers.h"

namespace agent::app::check {

class AgentLog::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LoggedLine> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level < spdlog::level::warn) return;
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LoggedLine> lines_;  // guarded by the base sink's mutex_
};

AgentLog::AgentLog() : sink_(std::make_shared<Sink>()) {
  auto make = [this](const char* name) {
    auto logger = std::make_shared<spdlog::logger>(name, sink_);
    logger->set_level(spdlog::level::warn);
    return logger;
  };
  core::logs::Install({.common = make("common"), .vyn = make("vyn"), .assistant = make("assistant")});
}

AgentLog::~AgentLog() { core::logs::Install({}); }

std::vector<LoggedLine> AgentLog::TakeProblems() {
  // Messages are taken by the sink under its own lock.
  return sink_->Take();
}

}  // namespace agent::app::check
