#pragma once

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/logs/loggers.h"
#include "runtime/task.h"
#include "runtime/threads.h"

namespace agent::testing {

// The system's threads, except that it refuses new threads as a system out of threads does
// (std::system_error, EAGAIN), for as many starts as the test says. Once told to refuse, it
// reports refusals to the vyn logger as the agent does. Tests hand it to the components under
// test where the agent hands its runtime::SystemThreads.
class ThreadRefusal final : public runtime::Threads {
 public:
  ThreadRefusal() = default;

  ThreadRefusal(const ThreadRefusal&) = delete;
  ThreadRefusal& operator=(const ThreadRefusal&) = delete;

  std::jthread Start(std::string_view name, runtime::ThreadBody body) noexcept override {
    if (Refuses(name)) return {};
    return system_.Start(name, std::move(body));
  }

  bool Go(std::string_view name, runtime::Work work) override {
    if (Refuses(name)) return false;
    return system_.Go(name, std::move(work));
  }

  // Refuses the next `count` threads whose task name starts with `prefix` (every thread when
  // it is empty).
  void Refuse(int count, std::string prefix = "") {
    core::logs::InstallTaskReporters();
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
  // Whether `task` is refused its thread; a refusal is reported once, as the system's is.
  bool Refuses(std::string_view task) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (left_ == 0 || !task.starts_with(prefix_)) return false;
      --left_;
      ++refused_;
    }
    const std::system_error refusal(EAGAIN, std::generic_category(), "refused by the test");
    runtime::ReportThreadRefused(task, refusal.what());
    return true;
  }

  runtime::SystemThreads system_;
  mutable std::mutex mutex_;
  int left_ = 0;         // guarded by mutex_
  int refused_ = 0;      // guarded by mutex_
  std::string prefix_;   // guarded by mutex_
};

}  // namespace agent::testing
