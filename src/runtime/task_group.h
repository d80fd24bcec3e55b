#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/task.h"
#include "runtime/threads.h"

namespace agent::runtime {

// Counts the running tasks of one kind, so the loop that starts them can leave a tick out while
// too many of them still wait on a stalled peer: their number then stays bounded whatever the
// ratio of the loop's period to the tasks' time limits.
class InFlight {
 public:
  // Held by one running task; gives its place back when destroyed (also when the task's thread
  // was refused and the task is destroyed unrun).
  class Slot {
   public:
    Slot(Slot&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() {
      if (count_) --*count_;
    }

   private:
    friend class InFlight;
    explicit Slot(std::shared_ptr<std::atomic<int64_t>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<int64_t>> count_;
  };

  explicit InFlight(int64_t limit) : limit_(limit) {}

  // A slot while fewer than the limit are held; nothing otherwise.
  std::optional<Slot> TryTake() {
    int64_t held = count_->load();
    while (held < limit_) {
      if (count_->compare_exchange_weak(held, held + 1)) return Slot(count_);
    }
    return std::nullopt;
  }

  int64_t Held() const { return count_->load(); }

 private:
  int64_t limit_;
  // Shared with the slots, which may outlive the loop that handed them out.
  std::shared_ptr<std::atomic<int64_t>> count_ = std::make_shared<std::atomic<int64_t>>(0);
};

// Short-lived detached tasks counted until each has ended, so their owner can wait for them
// before what they use goes away. Each of them must end by itself (every wait inside has an
// end, or ends on the group's stop). The count covers exactly the tasks that run: a refused
// thread never enters it.
//
// The group has one stop: a body that takes a std::stop_token is given the group's, and once
// the stop is requested the group starts nothing more. A group that is never stopped simply
// runs its tasks to their end. What the end of the group does with the tasks still running is
// chosen where it is made.
class TaskGroup {
 public:
  enum class AtEnd {
    kWait,         // waits until every task has ended
    kStopAndWait,  // requests the stop, then waits
    // Leaves them running: the group is shared with its own tasks (one of them may hold the
    // last reference), so its owner calls StopAndWait before it lets go.
    kLeave,
  };

  // The tasks run on threads that `threads` gives; it must outlive the group's tasks.
  explicit TaskGroup(Threads& threads, AtEnd at_end = AtEnd::kWait) : threads_(threads), at_end_(at_end) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    if (at_end_ == AtEnd::kLeave) return;
    if (at_end_ == AtEnd::kStopAndWait) RequestStop();
    Wait();
  }

  // Starts `body()` or `body(stop_token)` as a counted task. False when nothing started: the
  // stop was requested, or the thread was refused (the work is dropped and reported once by
  // the runtime). The count is then unchanged.
  template <typename F>
  bool Go(std::string_view name, F&& body) {
    {
      std::lock_guard lock(state_->mutex);
      if (stop_.stop_requested()) return false;
      ++state_->running;
    }
    // The state is shared so that the last decrement never touches a destroyed owner.
    const bool started = threads_.Go(
        name, [state = state_, stop = stop_.get_token(), body = std::forward<F>(body)]() mutable {
          // Declared first, so it drops the count last: whatever the body holds (and whatever it
          // throws) is gone before the owner can see the group idle.
          Done done{*state};
          auto work = std::move(body);
          if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
            work(std::move(stop));
          } else {
            work();
          }
        });
    if (!started) Finish(*state_);
    return started;
  }

  // As Go, for a task that holds `slot` of its kind's InFlight until its body is gone; the
  // slot is given back whether the task ran or not.
  template <typename F>
  bool Go(std::string_view name, InFlight::Slot slot, F&& body) {
    if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
      return Go(name, [slot = std::move(slot), body = std::forward<F>(body)](std::stop_token stop) mutable {
        body(std::move(stop));
      });
    } else {
      return Go(name, [slot = std::move(slot), body = std::forward<F>(body)]() mutable { body(); });
    }
  }

  // The token every task of the group is given.
  std::stop_token StopToken() const { return stop_.get_token(); }

  // Requests the stop; from then on Go starts nothing.
  void RequestStop() {
    // Under the lock, so no task starts once the stop has been requested.
    std::lock_guard lock(state_->mutex);
    stop_.request_stop();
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

  // Requests the stop and waits for at most `limit`; true when none is left.
  bool StopAndWait(std::chrono::milliseconds limit) {
    RequestStop();
    return WaitFor(limit);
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

  Threads& threads_;
  const AtEnd at_end_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::stop_source stop_;  // requested under the state's mutex
};

}  // namespace agent::runtime
