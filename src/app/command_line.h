#pragma once

#include <ostream>
#include <string_view>

namespace agent::app {

enum class Command { kRunAgent, kVersion, kStop, kUpgrade, kUsage };

// Exactly one argument selects a command, compared as a whole, case-sensitive word; no
// argument, or two and more, run the agent.
Command ParseCommandLine(int argc, const char* const* argv);

void PrintUsage(std::ostream& out);

}  // namespace agent::app
