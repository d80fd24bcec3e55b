#pragma once

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "core/logs/loggers.h"
#include "runtime/task.h"

namespace agent::testing {

// Makes the runtime refuse new threads as a system out of threads does (std::system_error,
// EAGAIN), for as many starts as the test says. Refusals are reported to the vyn logger as in
// the agent. One at a time per process; the hook goes when it is destroyed.
class ThreadRefusal {
 public:
  ThreadRefusal() {
    core::logs::InstallTaskReporters();
    runtime::SetThreadStartHook([this](std::string_view task) {
      std::lock_guard lock(mutex_);
      if (left_ == 0 || !task.starts_with(prefix_)) return;
      --left_;
      ++refused_;
      throw std::system_error(EAGAIN, std::generic_category(), "refused by the test");
    });
  }
  ~ThreadRefusal() { runtime::SetThreadStartHook(nullptr); }

  ThreadRefusal(const ThreadRefusal&) = delete;
  ThreadRefusal& operator=(const ThreadRefusal&) = delete;

  // Refuses the next `count` threads whose task name starts with `prefix` (every thread when
  // it is empty).
  void Refuse(int count, std::string prefix = "") {
    std::lock_guard lock(mutex_);
    left_ = count;
    prefix_ = std::move(prefix);
  }
  // How many threads were refused so far, and how many refusals are still to come.
  int Refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  int Left() const {
    std::lock_guard lock(mutex_);
    return left_;
  }

 private:
  mutable std::mutex mutex_;
  int left_ = 0;         // guarded by mutex_
  int refused_ = 0;      // guarded by mutex_
  std::string prefix_;   // guarded by mutex_
};

}  // namespace agent::testing
