#pragma once

namespace agent::core {

// Reported in every heartbeat and compared with the version the server supports.
inline constexpr const char* kAgentVersion = "1.2.2";

}  // namespace agent::core
