#pragma once

#include <optional>
#include <string>

#include "platform/result.h"

namespace agent::platform {

// The process environment, which child processes inherit.
std::optional<std::string> GetEnv(const std::string& name);
Result<void> SetEnv(const std::string& name, const std::string& value);
Result<void> UnsetEnv(const std::string& name);

}  // namespace agent::platform
