#include "platform/inheritance.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace agent::platform {

Result<void> KeepFromChildren(std::intptr_t descriptor) {
  const int fd = static_cast<int>(descriptor);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return std::unexpected(ErrnoError("close-on-exec of descriptor " + std::to_string(fd), errno));
  }
  return {};
}

}  // namespace agent::platform
