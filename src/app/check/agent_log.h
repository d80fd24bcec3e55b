#pragma once

#include <spdlog/common.h>

#include <memory>
#include <string>
#include <vector>

namespace agent::app::check {

// A message the agent's own code logged while the check ran it.
struct LoggedLine {
  spdlog::level::level_enum level = spdlog::level::info;
  std::string message;
};

// Installs the agent's three loggers so that what the agent's readers, collectors and plugin
// runs log is kept in memory instead of written anywhere: the check shows the agent's own
// warnings and errors as its findings, and writes no log file.
class AgentLog {
 public:
  AgentLog();
  ~AgentLog();

  AgentLog(const AgentLog&) = delete;
  AgentLog& operator=(const AgentLog&) = delete;

  // The warnings and errors logged since the last call, oldest first.
  std::vector<LoggedLine> TakeProblems();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace agent::app::check
