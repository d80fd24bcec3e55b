#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "runtime/task.h"

namespace agent::runtime {

// Short-lived detached tasks counted until each has ended, so their owner can wait for them
// before what they use goes away. Each of them must end by itself (every wait inside has an
// end). The count covers exactly the tasks that run: a refused thread never enters it.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Starts `body` as a counted task. False when its thread was refused: the work is dropped
  // (reported once) and the count is unchanged.
  template <typename F>
  bool Go(std::string_view name, F&& body) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    // The state is shared so that the last decrement never touches a destroyed owner.
    const bool started = runtime::Go(name, [state = state_, body = std::forward<F>(body)]() mutable {
      // Declared first, so it drops the count last: whatever the body holds (and whatever it
      // throws) is gone before the owner can see the group idle.
      Done done{*state};
      auto work = std::move(body);
      work();
    });
    if (!started) Finish(*state_);
    return started;
  }

  // Waits until every counted task has ended.
  void Wait() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->running == 0; });
  }

  // As Wait, for at most `limit`; true when none is left.
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, limit, [&] { return state_->running == 0; });
  }

  std::size_t Running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;  // guarded by mutex
  };
  static void Finish(State& state) {
    std::lock_guard lock(state.mutex);
    if (--state.running == 0) state.idle.notify_all();
  }
  struct Done {
    State& state;
    ~Done() { Finish(state); }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace agent::runtime
