#include "platform/inheritance.h"

#include <windows.h>

#include "platform/windows/text.h"

namespace agent::platform {

// Sockets are kernel handles too; Winsock makes them inheritable unless told otherwise.
Result<void> KeepFromChildren(std::intptr_t descriptor) {
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(descriptor), HANDLE_FLAG_INHERIT, 0)) {
    return std::unexpected(windows::LastError("SetHandleInformation"));
  }
  return {};
}

}  // namespace agent::platform
