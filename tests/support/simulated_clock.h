#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <vector>

#include "runtime/clock.h"

namespace agent::testing {

// A clock in which time moves only when the test moves it (Advance), so a test of a component
// that waits runs in milliseconds whatever the periods, and proves that nothing happened without
// sleeping: move the time, wait until every waiter has seen it and gone back to waiting
// (AwaitIdle), then look.
//
// Waiters poll the simulated time every millisecond of real time besides being notified, so a
// move is seen without the clock having to reach into the waiters' locks.
class SimulatedClock final : public runtime::Clock {
 public:
  // Starts on an arbitrary monotonic time and at 2023-11-14 22:13:20 UTC on the wall.
  SimulatedClock() = default;
  // Starts at `wall` on the wall.
  explicit SimulatedClock(runtime::WallTime wall) : wall_(wall) {}

  runtime::MonotonicTime Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  runtime::WallTime WallNow() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
                 runtime::MonotonicTime deadline, const std::function<bool()>& ready) override {
    std::list<Waiter>::iterator self;
    {
      std::lock_guard guard(mutex_);
      self = waiters_.insert(waiters_.end(), Waiter{.deadline = deadline});
      ++epoch_;
    }
    bool result = false;
    for (;;) {
      // `ready` is read under the caller's lock, which whoever makes it true holds too: a
      // notification can only come while this waiter waits below, never between this check and
      // the mark.
      if (ready()) {
        result = true;
        break;
      }
      if (stop.stop_requested()) break;
      {
        std::lock_guard guard(mutex_);
        // A waiter whose time has come is not idle: it counts as idle only once it waits
        // again, after doing what the time made due.
        if (now_ >= deadline) break;
        self->polled = epoch_;
      }
      idle_.notify_all();
      cv.wait_for(lock, stop, kPoll, ready);
    }
    {
      std::lock_guard guard(mutex_);
      waiters_.erase(self);
      ++epoch_;
    }
    idle_.notify_all();
    return result;
  }

  // Moves both clocks forward.
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<runtime::MonotonicTime::duration>(by);
    wall_ += std::chrono::duration_cast<runtime::WallTime::duration>(by);
    ++epoch_;
  }

  // Moves the wall clock alone (as when the system's time is set), forward or back.
  void StepWall(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<runtime::WallTime::duration>(by);
    ++epoch_;
  }

  void SetWall(runtime::WallTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
    ++epoch_;
  }

  // Waits (in real time, up to a generous limit) until at least `waiters` threads wait on this
  // clock and every one of them has looked at it again since the call, since the last move of
  // the time and since any waiter came or went (a waiter that wakes another does so before it
  // waits again), and gone back to waiting: whatever the last move made due has happened.
  // False when that did not come within the limit.
  bool AwaitIdle(std::size_t waiters = 1, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    ++epoch_;
    return idle_.wait_for(lock, limit, [&] {
      if (waiters_.size() < waiters) return false;
      for (const Waiter& w : waiters_) {
        if (w.polled != epoch_) return false;
      }
      return true;
    });
  }

  // One step of a test's time line: waits until the waiters have taken their deadlines from
  // the time as it is, moves it, and waits until they have seen the move.
  bool Step(std::chrono::nanoseconds by, std::size_t waiters = 1) {
    if (!AwaitIdle(waiters)) return false;
    Advance(by);
    return AwaitIdle(waiters);
  }

  std::size_t Waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  // How far ahead of now each waiter's deadline lies, soonest first: when it will wake unless
  // notified.
  std::vector<std::chrono::nanoseconds> DeadlinesAhead() const {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::nanoseconds> ahead;
    for (const Waiter& w : waiters_) ahead.push_back(w.deadline - now_);
    std::sort(ahead.begin(), ahead.end());
    return ahead;
  }

 private:
  static constexpr std::chrono::milliseconds kPoll{1};

  struct Waiter {
    runtime::MonotonicTime deadline{};
    std::uint64_t polled = ~std::uint64_t{0};  // the epoch of its last look at the clock
  };

  mutable std::mutex mutex_;
  std::condition_variable_any idle_;
  runtime::MonotonicTime now_ = runtime::MonotonicTime{} + std::chrono::hours(1000);
  runtime::WallTime wall_ = runtime::WallTime{} + std::chrono::seconds(1'700'000'000);
  std::list<Waiter> waiters_;
  // Moves on with every move of the time, every waiter that comes or goes and every AwaitIdle.
  std::uint64_t epoch_ = 0;
};

}  // namespace agent::testing
