#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "runtime/clock.h"
#include "runtime/tick_grid.h"

namespace agent::runtime {

// Periodic ticks on the clock's monotonic time. The first tick comes one period after construction;
// a tick that falls while the reader is busy is dropped rather than queued, so a slow reader
// sees at most one late tick and then the schedule again (never a burst).
class Ticker {
 public:
  using Duration = MonotonicTime::duration;

  Ticker(Clock& clock, Duration period) : Ticker(clock, period, period) {}
  // The first tick after `first`, the later ones one period apart from it.
  Ticker(Clock& clock, Duration first, Duration period) : clock_(clock), period_(period), next_(clock.Now() + first) {}

  // Waits for the next tick. Returns true on a tick, false when a stop was requested first
  // (at once if it already was).
  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const auto due = next_;
    clock_.WaitUntil(lock, cv_, stop, due, [] { return false; });
    if (stop.stop_requested()) return false;
    // Skip every tick that passed while the reader was away; the next one stays on the grid.
    next_ = NextTickAfter(due + period_, period_, clock_.Now());
    return true;
  }

  // Drops the ticks that have passed unread: the next tick is the next one on the grid, not a
  // late one at once.
  void SkipPassedTicks() {
    std::lock_guard lock(mutex_);
    next_ = NextTickAfter(next_, period_, clock_.Now());
  }

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  Duration period_;
  MonotonicTime next_;
};

}  // namespace agent::runtime
