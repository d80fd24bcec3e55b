#include "runtime/clock.h"

namespace agent::runtime {

MonotonicTime SystemClock::Now() const { return std::chrono::steady_clock::now(); }

WallTime SystemClock::WallNow() const { return std::chrono::system_clock::now(); }

bool SystemClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            std::stop_token stop, MonotonicTime deadline, const std::function<bool()>& ready) {
  return cv.wait_until(lock, stop, deadline, ready);
}

bool SleepFor(Clock& clock, std::stop_token stop, std::chrono::nanoseconds duration) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  clock.WaitUntil(lock, cv, stop, DeadlineAfter(clock.Now(), duration), [] { return false; });
  return !stop.stop_requested();
}

}  // namespace agent::runtime
