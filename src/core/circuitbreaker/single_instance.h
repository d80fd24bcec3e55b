#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/processes.h"

namespace agent::core::circuitbreaker {

inline constexpr const char* kLockFileName = "vynAgent.pid";

// Exact, case-sensitive names of the agent and of the daemon that supervises it.
bool IsAgentName(std::string_view name);
bool IsDaemonName(std::string_view name);

// Takes the lock file in the working path. Fails with the lock's error when another agent
// holds it (after asking that agent to stop) or when the holder's parent is the daemon; a
// holder that is neither lets the start go on without the lock.
std::expected<void, std::string> SingleInstanceCheck(const std::string& working_path, platform::Processes& processes);

// True when the live process `pid` must be taken for a running agent. Every failure to
// inspect it counts as an agent.
// isCurrentAgentPID and killAgentProcess keep the names the design documents give them.
bool isCurrentAgentPID(platform::Pid pid, platform::Processes& processes);

// Asks the agent `pid` to stop with the user-stop signal; when the signal cannot be sent and
// the agent's parent is the daemon, kills it.
void killAgentProcess(platform::Pid pid, platform::Processes& processes);

}  // namespace agent::core::circuitbreaker
