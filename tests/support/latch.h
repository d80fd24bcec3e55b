#pragma once

// A one-use countdown that tests wait on, as std::latch does. GCC 12's std::latch waits through
// its atomic-wait fallback on systems without futexes (Windows), which can miss a count_down and
// sleep for ever; a mutex and a condition variable cannot.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace agent::testing {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) reached_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    reached_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  std::ptrdiff_t count_;  // guarded by mutex_
};

}  // namespace agent::testing
