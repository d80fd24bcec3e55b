#include "core/logs/loggers.h"

#include <spdlog/sinks/null_sink.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/task.h"

namespace agent::core::logs {
namespace {

struct State {
  std::shared_ptr<spdlog::logger> common = MakeDisabledLogger("common");
  std::shared_ptr<spdlog::logger> vyn = MakeDisabledLogger("vyn");
  std::shared_ptr<spdlog::logger> assistant = vyn;
};

// Loggers are read by every task without a lock; replacement happens before tasks run (or in
// tests between runs), so atomic shared_ptr loads keep late readers safe anyway.
std::atomic<std::shared_ptr<spdlog::logger>>& Slot(int which) {
  static State initial;
  static std::atomic<std::shared_ptr<spdlog::logger>> slots[3] = {
      std::atomic<std::shared_ptr<spdlog::logger>>(initial.common),
      std::atomic<std::shared_ptr<spdlog::logger>>(initial.vyn),
      std::atomic<std::shared_ptr<spdlog::logger>>(initial.assistant)};
  return slots[which];
}

}  // namespace

std::shared_ptr<spdlog::logger> MakeDisabledLogger(const std::string& name) {
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::off);
  return logger;
}

std::shared_ptr<spdlog::logger> CommonPtr() { return Slot(0).load(); }
std::shared_ptr<spdlog::logger> VynPtr() { return Slot(1).load(); }
std::shared_ptr<spdlog::logger> AssistantPtr() { return Slot(2).load(); }

// The returned reference stays valid because installed loggers are kept alive for the life of
// the process (see Install).
spdlog::logger& Common() { return *CommonPtr(); }
spdlog::logger& Vyn() { return *VynPtr(); }
spdlog::logger& Assistant() { return *AssistantPtr(); }

void Install(Loggers loggers) {
  if (!loggers.common) loggers.common = MakeDisabledLogger("common");
  if (!loggers.vyn) loggers.vyn = MakeDisabledLogger("vyn");
  if (!loggers.assistant) loggers.assistant = MakeDisabledLogger("assistant");
  // Keep every logger ever installed alive: a task may still hold a reference from Vyn().
  static std::mutex keep_mutex;
  static std::vector<std::shared_ptr<spdlog::logger>> keep;
  {
    std::lock_guard lock(keep_mutex);
    keep.push_back(loggers.common);
    keep.push_back(loggers.vyn);
    keep.push_back(loggers.assistant);
  }
  Slot(0).store(loggers.common);
  Slot(1).store(loggers.vyn);
  Slot(2).store(loggers.assistant);
}

void InstallTaskReporters() {
  runtime::SetTaskErrorReporter([](std::string_view task, std::string_view what) {
    Vyn().error("Task {} ended by an unexpected error: {}", task, what);
  });
  runtime::SetThreadRefusedReporter([](std::string_view task, std::string_view what) {
    Vyn().error("Failed to start task {}, error is {}", task, what);
  });
}

}  // namespace agent::core::logs
