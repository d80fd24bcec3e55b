#pragma once

#include <memory>

#include "platform/child_process.h"
#include "platform/result.h"

namespace agent::runtime {

// The one way the agent starts a program. The wiring makes one and hands it by reference to
// every component that runs a program (shell tasks, plugins); tests hand one that records what
// is started or refuses to start it, so a failed start is tried without breaking the system.
class Launcher {
 public:
  virtual ~Launcher() = default;

  // A started child, or the start error as platform::ChildProcess::Start gives it.
  virtual platform::Result<std::unique_ptr<platform::ChildProcess>> Start(const platform::ChildSpec& launch) = 0;
};

// Starts children through the platform layer.
class SystemLauncher final : public Launcher {
 public:
  platform::Result<std::unique_ptr<platform::ChildProcess>> Start(const platform::ChildSpec& launch) override;
};

}  // namespace agent::runtime
