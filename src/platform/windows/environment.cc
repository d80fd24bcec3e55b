#include "platform/environment.h"

#include <windows.h>

#include "platform/windows/text.h"

// The process environment of Windows itself (not the C runtime's copy), which CreateProcessW
// hands to child processes.
namespace agent::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring key = windows::Wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return windows::Narrow(value);
    }
    value.resize(n);
  }
}

Result<void> SetEnv(const std::string& name, const std::string& value) {
  if (!::SetEnvironmentVariableW(windows::Wide(name).c_str(), windows::Wide(value).c_str())) {
    return std::unexpected(windows::LastError("setenv " + name));
  }
  return {};
}

Result<void> UnsetEnv(const std::string& name) {
  if (!::SetEnvironmentVariableW(windows::Wide(name).c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return std::unexpected(windows::LastError("unsetenv " + name));
  }
  return {};
}

}  // namespace agent::platform
