#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

namespace agent::runtime {

using MonotonicTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The one way the agent reads time and waits for it. The wiring makes one and hands it by
// reference to every component that reads the time or waits; tests hand a simulated one in
// which time moves only when the test moves it.
class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time: what periods, limits and deadlines are measured on.
  virtual MonotonicTime Now() const = 0;
  // Wall-clock time: what records, signatures and cron schedules carry.
  virtual WallTime WallNow() const = 0;

  // Waits on `cv` until `ready()` holds, a stop is requested or Now() reaches `deadline`.
  // `lock` holds the mutex that guards what `ready` reads, on entry and on return; whoever
  // makes `ready` true notifies `cv`. Returns ready().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
                         MonotonicTime deadline, const std::function<bool()>& ready) = 0;
};

// The system's clocks: the steady clock and the system clock.
class SystemClock final : public Clock {
 public:
  MonotonicTime Now() const override;
  WallTime WallNow() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
                 MonotonicTime deadline, const std::function<bool()>& ready) override;
};

// Milliseconds since 1970-01-01 UTC: the collect time of a record.
inline std::int64_t UnixMilliseconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// `now` + `span`, held at the clock's end where the sum would pass it (a wait that long waits
// for its other ends alone); a negative span gives `now` + span as it is.
inline MonotonicTime DeadlineAfter(MonotonicTime now, std::chrono::nanoseconds span) {
  const auto left = MonotonicTime::max() - now;
  if (span >= left) return MonotonicTime::max();
  return now + std::chrono::ceil<MonotonicTime::duration>(span);
}

// Waits for `duration` or until a stop is requested. Returns true when the full duration
// passed, false when the wait was cut short by a stop request.
bool SleepFor(Clock& clock, std::stop_token stop, std::chrono::nanoseconds duration);

}  // namespace agent::runtime
