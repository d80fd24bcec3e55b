#include "assistant/task/mailbox.h"

#include <algorithm>
#include <utility>

namespace agent::assistant::task {

std::size_t Mailbox::CountLocked(std::size_t index) const {
  return static_cast<std::size_t>(
      std::count_if(messages_.begin(), messages_.end(), [index](const Message& m) { return m.index() == index; }));
}

bool Mailbox::TryPostEvent(std::string event) {
  {
    std::lock_guard lock(mutex_);
    if (CountLocked(0) >= kEventCapacity) return false;
    messages_.emplace_back(std::move(event));
  }
  ready_.notify_all();
  return true;
}

void Mailbox::PostOwnEvent(std::string event) {
  {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(std::move(event));
  }
  ready_.notify_all();
}

bool Mailbox::PostCompletion(Completion completion) {
  {
    std::lock_guard lock(mutex_);
    if (CountLocked(1) >= 1) return false;
    messages_.emplace_back(std::move(completion));
  }
  ready_.notify_all();
  return true;
}

bool Mailbox::PostExitToken() {
  {
    std::lock_guard lock(mutex_);
    if (CountLocked(2) >= 1) return false;
    messages_.emplace_back(ExitToken{});
  }
  ready_.notify_all();
  return true;
}

std::optional<Message> Mailbox::Receive(runtime::Clock& clock, std::stop_token stop,
                                        std::optional<runtime::MonotonicTime> deadline) {
  std::unique_lock lock(mutex_);
  const auto ready = [this] { return !messages_.empty(); };
  if (deadline) {
    clock.WaitUntil(lock, ready_, stop, *deadline, ready);
  } else {
    ready_.wait(lock, stop, ready);
  }
  if (messages_.empty() || stop.stop_requested()) return std::nullopt;
  Message message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

std::size_t Mailbox::Size() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

}  // namespace agent::assistant::task
