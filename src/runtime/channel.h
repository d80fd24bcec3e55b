#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "runtime/clock.h"

namespace agent::runtime {

// Bounded first-in-first-out queue shared by tasks. A sender waits while the queue is full,
// a receiver while it is empty. Close wakes every waiter: later sends fail, and receivers
// still drain what was queued before the close.
//
// A capacity of 0 is taken as 1: the agent's hand-over queues only need "at most one
// element in flight", and a true rendezvous is never waited on by two parties here.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full. Returns false (and drops the value) once the channel is closed.
  bool Send(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // As Send, but also gives up (returning false) when `stop` is requested while it waits.
  bool Send(T value, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!not_full_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) return false;
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Never blocks. Returns false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Blocks while empty. Returns nothing only when the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // As Receive, but also returns nothing when `stop` is requested while it waits.
  std::optional<T> Receive(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // Never blocks.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mutex_);
    return PopLocked();
  }

  // Waits at most `timeout` on `clock`; nothing when it passes, or when closed and drained.
  std::optional<T> ReceiveFor(Clock& clock, std::chrono::nanoseconds timeout) {
    return ReceiveUntil(clock, DeadlineAfter(clock.Now(), timeout));
  }

  std::optional<T> ReceiveUntil(Clock& clock, MonotonicTime deadline) {
    std::unique_lock lock(mutex_);
    clock.WaitUntil(lock, not_empty_, std::stop_token{}, deadline, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;  // guarded by mutex_; never longer than capacity_
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace agent::runtime
