#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "runtime/clock.h"

namespace agent::assistant::task {

// The end of a command: its exit code and a reference to its output text (absent for a cancel
// command). Code and output travel together, so the listener never waits for the second half.
struct Completion {
  std::int64_t exit_code = 0;
  std::optional<std::string> output;
};

// Tells the listener to leave its loop.
struct ExitToken {};

// An event name, a completion or the exit token.
using Message = std::variant<std::string, Completion, ExitToken>;

// The one mailbox of an execution, read only by its listener. It keeps the capacities of the
// execution's queues: three events, one completion, one exit token. Nothing posted here ever
// blocks: a post from outside that finds its part full fails, and the listener's own posts
// always go in (there are at most three of them per execution), so it never waits on itself.
class Mailbox {
 public:
  static constexpr std::size_t kEventCapacity = 3;

  // An event from another task (a cancel request). False when three events are queued already.
  bool TryPostEvent(std::string event);
  // An event from the listener itself.
  void PostOwnEvent(std::string event);
  // False when a completion is queued already.
  bool PostCompletion(Completion completion);
  // False when a token is waiting already.
  bool PostExitToken();

  // The oldest message; nothing when `deadline` passes first or `stop` is requested.
  std::optional<Message> Receive(runtime::Clock& clock, std::stop_token stop,
                                 std::optional<runtime::MonotonicTime> deadline);

  std::size_t Size() const;

 private:
  std::size_t CountLocked(std::size_t index) const;

  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Message> messages_;  // guarded by mutex_
};

}  // namespace agent::assistant::task
