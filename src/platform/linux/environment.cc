#include "platform/environment.h"

#include <cerrno>
#include <cstdlib>

namespace agent::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<void> SetEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return std::unexpected(ErrnoError("setenv " + name, errno));
  return {};
}

Result<void> UnsetEnv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return std::unexpected(ErrnoError("unsetenv " + name, errno));
  return {};
}

}  // namespace agent::platform
