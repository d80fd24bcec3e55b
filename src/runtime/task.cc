#include "runtime/task.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/signals.h"
#include "platform/thread.h"

namespace agent::runtime {
namespace {

using Reporter = std::function<void(std::string_view, std::string_view)>;

std::mutex reporter_mutex;
Reporter error_reporter;    // guarded by reporter_mutex
Reporter refusal_reporter;  // guarded by reporter_mutex

std::mutex hook_mutex;
// Replaced as a whole, so a hook runs outside the lock and may be swapped while it runs.
std::shared_ptr<const std::function<void(std::string_view)>> start_hook;  // guarded by hook_mutex

void Report(const Reporter& reporter, const char* fallback, std::string_view task, std::string_view what) {
  if (reporter) {
    reporter(task, what);
    return;
  }
  std::fprintf(stderr, fallback, static_cast<int>(task.size()), task.data(), static_cast<int>(what.size()),
               what.data());
}

// Whether the start hook lets a task have a thread; a refusal is reported once.
bool HookAllows(std::string_view task) noexcept {
  try {
    RunThreadStartHook(task);
    return true;
  } catch (const std::exception& e) {
    ReportThreadRefused(task, e.what());
  } catch (...) {
    ReportThreadRefused(task, "unknown exception");
  }
  return false;
}

constexpr std::string_view kParkedName = "parked";

// Threads kept after their short-lived task for the next one. Workers are never stopped: like
// the detached threads they stand for, they live until the process ends.
class WorkerPool {
 public:
  bool Dispatch(std::string_view name, Work work) {
    std::shared_ptr<Parked> parked;
    {
      std::lock_guard lock(mutex_);
      if (!parked_.empty()) {
        parked = std::move(parked_.back());
        parked_.pop_back();
      }
    }
    if (parked == nullptr) {
      std::jthread thread = StartThread(name, [this, task = std::string(name), work = std::move(work)]() mutable {
        // A worker may have been made before the signals were blocked for the signal task; it
        // serves later tasks too, so it takes no asynchronous signal whenever it was made.
        (void)platform::BlockAsyncSignals();
        Serve(std::move(task), std::move(work));
      });
      if (!thread.joinable()) return false;
      thread.detach();
      return true;
    }
    if (!HookAllows(name)) {
      std::lock_guard lock(mutex_);
      parked_.push_back(std::move(parked));
      return false;
    }
    // The worker waits on its own slot, so it can run at once, without the pool's lock.
    {
      std::lock_guard lock(parked->mutex);
      parked->task.assign(name);
      parked->work = std::move(work);
      parked->given = true;
    }
    parked->ready.notify_one();
    return true;
  }

  std::size_t ParkedCount() {
    std::lock_guard lock(mutex_);
    return parked_.size();
  }

 private:
  // Shared by the worker and, while it hands over, the dispatcher: the worker may end as soon as
  // it has been given work, before the hand-over has returned.
  // A mutex and condition variable rather than a semaphore: libstdc++'s semaphore spins with
  // sched_yield before it sleeps, which costs more than the hand-over itself.
  struct Parked {
    std::mutex mutex;
    std::condition_variable ready;
    bool given = false;  // guarded by mutex, with task and work
    std::string task;
    Work work;
  };

  // Runs tasks until a task ends while the pool is full.
  void Serve(std::string task, Work work) {
    const auto slot = std::make_shared<Parked>();
    for (;;) {
      RunGuarded(task, work);
      // What the task captured goes before it counts as done for anyone who waits on it.
      work = nullptr;
      NameThisThread(kParkedName);
      {
        std::lock_guard lock(mutex_);
        if (parked_.size() >= kMaxParkedWorkers) return;
        parked_.push_back(slot);
      }
      {
        std::unique_lock lock(slot->mutex);
        slot->ready.wait(lock, [&] { return slot->given; });
        slot->given = false;
        work = std::move(slot->work);
        slot->work = nullptr;
        task = std::move(slot->task);
      }
      NameThisThread(task);
    }
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Parked>> parked_;  // guarded by mutex_
};

// Made once and never destroyed: parked workers wait on it until the process ends.
WorkerPool& Pool() {
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

}  // namespace

void NameThisThread(std::string_view name) { platform::SetCurrentThreadName(name); }

bool Dispatch(std::string_view name, Work work) { return Pool().Dispatch(name, std::move(work)); }

std::size_t ParkedWorkers() { return Pool().ParkedCount(); }

void SetTaskErrorReporter(Reporter reporter) {
  std::lock_guard lock(reporter_mutex);
  error_reporter = std::move(reporter);
}

void ReportTaskError(std::string_view task, std::string_view what) {
  std::lock_guard lock(reporter_mutex);
  Report(error_reporter, "task %.*s ended by an exception: %.*s\n", task, what);
}

void SetThreadRefusedReporter(Reporter reporter) {
  std::lock_guard lock(reporter_mutex);
  refusal_reporter = std::move(reporter);
}

void ReportThreadRefused(std::string_view task, std::string_view what) {
  std::lock_guard lock(reporter_mutex);
  Report(refusal_reporter, "task %.*s could not start: %.*s\n", task, what);
}

void SetThreadStartHook(std::function<void(std::string_view)> hook) {
  auto shared = hook ? std::make_shared<const std::function<void(std::string_view)>>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mutex);
  start_hook = std::move(shared);
}

void RunThreadStartHook(std::string_view task) {
  std::shared_ptr<const std::function<void(std::string_view)>> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = start_hook;
  }
  if (hook) (*hook)(task);
}

}  // namespace agent::runtime
