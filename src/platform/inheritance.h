#pragma once

#include <cstdint>

#include "platform/result.h"

namespace agent::platform {

// Keeps a descriptor (Linux) or a handle or socket (Windows) that the agent opened from every
// child process it starts: close-on-exec, or not inheritable. For what libraries open on the
// agent's behalf (libcurl's sockets); the agent's own opens ask for it when they open.
Result<void> KeepFromChildren(std::intptr_t descriptor);

}  // namespace agent::platform
