#include "assistant/utils/worker_group.h"

namespace agent::assistant::utils {

bool WorkerGroup::StopAndWait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  stop_.request_stop();
  return done_.wait_for(lock, limit, [this] { return running_ == 0; });
}

std::size_t WorkerGroup::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void WorkerGroup::Finished() {
  std::lock_guard lock(mutex_);
  --running_;
  done_.notify_all();
}

}  // namespace agent::assistant::utils
