#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/launcher.h"

namespace agent::testing {

// A launcher that keeps every launch it is asked to start and starts it through the system, or,
// once told to refuse, answers every start with the error it was given: a failed start, which a
// real system hardly ever gives, on demand.
class TestLauncher final : public runtime::Launcher {
 public:
  // Every later start fails with `error` and starts nothing.
  void Refuse(platform::Error error) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(error);
  }

  // What was asked to start, in order, refused or not.
  std::vector<platform::ChildSpec> Launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
  }

  platform::Result<std::unique_ptr<platform::ChildProcess>> Start(const platform::ChildSpec& launch) override {
    std::optional<platform::Error> refusal;
    {
      std::lock_guard lock(mutex_);
      launches_.push_back(launch);
      refusal = refusal_;
    }
    if (refusal) return std::unexpected(std::move(*refusal));
    return system_.Start(launch);
  }

 private:
  runtime::SystemLauncher system_;
  mutable std::mutex mutex_;
  std::vector<platform::ChildSpec> launches_;  // guarded by mutex_
  std::optional<platform::Error> refusal_;  // guarded by mutex_
};

}  // namespace agent::testing
