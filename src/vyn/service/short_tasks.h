#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "runtime/task.h"

namespace agent::vyn::service {

// Short-lived detached tasks (posts, late process collections) that may outlive the tick that
// started them but not their owner: the destructor waits until every one has ended, so the
// references they hold stay valid. Each of them ends by itself (every wait inside has an end).
class ShortTasks {
 public:
  ShortTasks() = default;
  ShortTasks(const ShortTasks&) = delete;
  ShortTasks& operator=(const ShortTasks&) = delete;
  ~ShortTasks() { Wait(); }

  template <typename F>
  void Go(std::string_view name, F&& body) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    // The state is shared so that the last decrement never touches a destroyed owner.
    std::thread([state = state_, name = std::string(name), body = std::forward<F>(body)]() mutable {
      {
        // Destroyed before the count drops, so nothing it holds outlives the owner.
        auto work = std::move(body);
        runtime::RunGuarded(name, work);
      }
      std::lock_guard lock(state->mutex);
      if (--state->running == 0) state->idle.notify_all();
    }).detach();
  }

  void Wait() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;  // guarded by mutex
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace agent::vyn::service
