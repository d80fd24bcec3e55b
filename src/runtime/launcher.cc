#include "runtime/launcher.h"

namespace agent::runtime {

platform::Result<std::unique_ptr<platform::ChildProcess>> SystemLauncher::Start(const platform::ChildSpec& launch) {
  return platform::ChildProcess::Start(launch);
}

}  // namespace agent::runtime
