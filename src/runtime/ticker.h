#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "runtime/tick_grid.h"

namespace agent::runtime {

// Periodic ticks on the steady clock. The first tick comes one period after construction;
// a tick that falls while the reader is busy is dropped rather than queued, so a slow reader
// sees at most one late tick and then the schedule again (never a burst).
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration period) : Ticker(period, period) {}
  // The first tick after `first`, the later ones one period apart from it.
  Ticker(Clock::duration first, Clock::duration period) : period_(period), next_(Clock::now() + first) {}

  // Waits for the next tick. Returns true on a tick, false when a stop was requested first
  // (at once if it already was).
  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const auto due = next_;
    cv_.wait_until(lock, stop, due, [] { return false; });
    if (stop.stop_requested()) return false;
    // Skip every tick that passed while the reader was away; the next one stays on the grid.
    next_ = NextTickAfter(due + period_, period_, Clock::now());
    return true;
  }

  // Drops the ticks that have passed unread: the next tick is the next one on the grid, not a
  // late one at once.
  void SkipPassedTicks() {
    std::lock_guard lock(mutex_);
    next_ = NextTickAfter(next_, period_, Clock::now());
  }

  // Changes the period; the next tick comes one new period from now.
  void Reset(Clock::duration period) {
    std::lock_guard lock(mutex_);
    period_ = period;
    next_ = Clock::now() + period;
  }

  Clock::duration Period() const {
    std::lock_guard lock(mutex_);
    return period_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace agent::runtime
