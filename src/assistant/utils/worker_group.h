#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/task.h"

namespace agent::assistant::utils {

// Counts the assistant's concurrent tasks (tickers, cycles, execution listeners, command
// completions) and hands them one stop token. Production never stops them; tests stop the
// group and wait until every task has returned, so an assistant can be torn down in-process.
class WorkerGroup : public std::enable_shared_from_this<WorkerGroup> {
 public:
  static std::shared_ptr<WorkerGroup> Create() { return std::shared_ptr<WorkerGroup>(new WorkerGroup()); }

  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts `body(stop_token)` as a detached task, counted until it returns. Refused (false,
  // nothing started, nothing counted) once a stop was requested or when the system refuses
  // the thread (reported once by the runtime).
  template <typename F>
  bool Spawn(std::string_view name, F&& body) {
    {
      std::lock_guard lock(mutex_);
      if (stop_.stop_requested()) return false;
      ++running_;
    }
    const bool started = runtime::Go(name, [group = shared_from_this(), body = std::forward<F>(body)]() mutable {
      struct Done {
        WorkerGroup& group;
        ~Done() { group.Finished(); }
      } done{*group};
      body(group->StopToken());
    });
    if (!started) Finished();
    return started;
  }

  std::stop_token StopToken() const { return stop_.get_token(); }

  // Requests a stop and waits until every counted task has returned or `limit` has passed;
  // true when none is left.
  bool StopAndWait(std::chrono::milliseconds limit);

  std::size_t Running() const;

 private:
  WorkerGroup() = default;
  void Finished();

  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::size_t running_ = 0;  // guarded by mutex_
  std::stop_source stop_;    // requested under mutex_, so no task starts after StopAndWait began
};

}  // namespace agent::assistant::utils
