#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

#include "runtime/task.h"

namespace agent::vyn::plugins {

// The plugin runs started by one scheduling task. They share one stop token; destroying the
// group requests the stop and waits until every run has ended, so nothing a run refers to may
// go away before it.
class RunGroup {
 public:
  RunGroup() = default;
  RunGroup(const RunGroup&) = delete;
  RunGroup& operator=(const RunGroup&) = delete;

  ~RunGroup() {
    stop_.request_stop();
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->running == 0; });
  }

  // Starts `body(stop_token)` as a short-lived task.
  template <typename F>
  void Go(std::string_view name, F&& body) {
    runtime::Go(name, [member = Member(state_), stop = stop_.get_token(), body = std::forward<F>(body)]() mutable {
      body(stop);
    });
  }

  std::size_t Running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;  // guarded by mutex
  };

  // Counts one task for as long as the closure that holds it exists: a task that the system
  // refused to start is uncounted as surely as one that has ended.
  class Member {
   public:
    explicit Member(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    Member(Member&& other) noexcept = default;
    Member& operator=(Member&&) = delete;
    ~Member() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (--state_->running == 0) state_->idle.notify_all();
    }

   private:
    std::shared_ptr<State> state_;
  };

  // Shared: a member that has just counted itself out may still hold it after the group is gone.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::stop_source stop_;
};

}  // namespace agent::vyn::plugins
