#pragma once

#include "runtime/timings.h"

namespace agent::app {

// The whole program: process-wide start-up, then one command or the long-running agent.
// `agent` and `agent-fast` differ only in the timings they pass.
int AgentMain(int argc, char** argv, const runtime::Timings& timings);

}  // namespace agent::app
