#pragma once

#include <string>

namespace agent::core::upgrade {

// The directory of the executable as found by looking the program name up on the search path:
// relative when the program was started by a relative path, "." when the lookup fails.
std::string FindAgentHome(const std::string& program, const std::string& search_path);

// Fixed once during start-up from the program path and PATH; downloads go below it.
void InitAgentHome(const std::string& program);
const std::string& AgentHome();
std::string AgentTmpHome();  // AgentHome() + "/.tmp"

}  // namespace agent::core::upgrade
