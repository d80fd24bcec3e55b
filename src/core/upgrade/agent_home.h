#pragma once

#include <expected>
#include <string>

namespace agent::core::upgrade {

// The directory of the executable as found by looking the program name up on the search path:
// relative when the program was started by a relative path, "." when the lookup fails.
std::string FindAgentHome(const std::string& program, const std::string& search_path);

// Fixed once during start-up from the program path and PATH; downloads go below it.
void InitAgentHome(const std::string& program);
const std::string& AgentHome();
std::string AgentTmpHome();  // AgentHome() + "/.tmp"

// Creates the single directory `dir` (the agent's download folder; parents not created) unless
// the path can already be examined; an existing file of that name counts as existing. Failure
// is logged at warning level and returned.
std::expected<void, std::string> CreateDir(const std::string& dir);

}  // namespace agent::core::upgrade
