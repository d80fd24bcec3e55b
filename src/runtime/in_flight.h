#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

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
    explicit Slot(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<int>> count_;
  };

  explicit InFlight(int limit) : limit_(limit) {}

  // A slot while fewer than the limit are held; nothing otherwise.
  std::optional<Slot> TryTake() {
    int held = count_->load();
    while (held < limit_) {
      if (count_->compare_exchange_weak(held, held + 1)) return Slot(count_);
    }
    return std::nullopt;
  }

  int Held() const { return count_->load(); }

 private:
  const int limit_;
  // Shared with the slots, which may outlive the loop that handed them out.
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace agent::runtime
