#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace agent::core::logs {

// The three process-wide loggers. Until they are built, and whenever building one fails,
// each is a disabled logger that drops every message. They are installed once during start-up,
// before any task runs, and never replaced afterwards (tests may install their own).
//
// Messages use the fmt syntax: Vyn().info("Call {} successfully", url).
// Message texts are kept word for word, odd spelling included: operators and their log
// watchers match them.
spdlog::logger& Common();
spdlog::logger& Vyn();
spdlog::logger& Assistant();

std::shared_ptr<spdlog::logger> CommonPtr();
std::shared_ptr<spdlog::logger> VynPtr();
std::shared_ptr<spdlog::logger> AssistantPtr();

struct Loggers {
  std::shared_ptr<spdlog::logger> common;
  std::shared_ptr<spdlog::logger> vyn;
  std::shared_ptr<spdlog::logger> assistant;
};

// Replaces the loggers; a null member becomes a disabled logger.
void Install(Loggers loggers);

std::shared_ptr<spdlog::logger> MakeDisabledLogger(const std::string& name);

// Sends the runtime's reports to the vyn logger: an exception that escaped a task, and a task
// whose thread the system refused.
void InstallTaskReporters();

}  // namespace agent::core::logs
