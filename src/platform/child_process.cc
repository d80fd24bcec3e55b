#include "platform/child_process.h"

#include <cerrno>

namespace agent::platform {

Result<ChildResult> ChildProcess::Run(const ChildSpec& launch, Duration timeout) {
  auto child = Start(launch);
  if (!child) return std::unexpected(child.error());
  if (auto done = (*child)->Wait(timeout)) return *done;
  auto killed = (*child)->Kill();
  // ESRCH: it ended by itself right at the limit, and its own result stands.
  if (!killed && killed.error().code != ESRCH) return std::unexpected(killed.error());
  ChildResult result = (*child)->Wait();
  result.timed_out = killed.has_value();
  return result;
}

}  // namespace agent::platform
