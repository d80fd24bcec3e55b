#pragma once

#include <string>
#include <vector>

#include "runtime/timings.h"

namespace agent::app {

// The whole program: process-wide start-up, then one command or the long-running agent.
// `args` are the program's arguments in UTF-8, the program path first
// (platform::ProgramArguments). `agent` and `agent-fast` differ only in the timings they pass.
int AgentMain(const std::vector<std::string>& args, const runtime::Timings& timings);

}  // namespace agent::app
