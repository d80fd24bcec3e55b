#include "platform/hardening.h"

#include <sys/prctl.h>

#include <cerrno>

namespace agent::platform {

// Not RLIMIT_CORE: a limit would pass on to every shell task and plugin, where the flag is reset
// by exec.
Result<void> ForbidCoreDumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return std::unexpected(ErrnoError("forbid core dumps", errno));
  return {};
}

}  // namespace agent::platform
