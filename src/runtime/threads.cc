#include "runtime/threads.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/signals.h"
#include "runtime/task.h"

namespace agent::runtime {
namespace {

constexpr std::string_view kParkedName = "parked";

// Makes a thread named after its task; a refusal is reported once and gives a thread that is
// not joinable, with `body` destroyed unrun.
std::jthread MakeThread(std::string_view name, ThreadBody body) noexcept {
  try {
    return std::jthread([thread_name = std::string(name), body = std::move(body)](std::stop_token stop) mutable {
      NameThisThread(thread_name);
      body(std::move(stop));
    });
  } catch (const std::exception& e) {
    ReportThreadRefused(name, e.what());
  } catch (...) {
    ReportThreadRefused(name, "unknown exception");
  }
  return {};
}

}  // namespace

// Threads kept after their short-lived task for the next one. Shared by the starter and its
// workers: a worker uses it until it ends, which may be after the starter has gone.
class WorkerPool {
 public:
  // A worker's place while it is parked. Shared by the worker and, while it hands over, the
  // dispatcher: the worker may end as soon as it has been given work, before the hand-over has
  // returned.
  // A mutex and condition variable rather than a semaphore: libstdc++'s semaphore spins with
  // sched_yield before it sleeps, which costs more than the hand-over itself.
  struct Parked {
    std::mutex mutex;
    std::condition_variable ready;
    bool given = false;  // guarded by mutex, with task, work and closed
    std::string task;
    Work work;
    bool closed = false;  // the starter has gone: end instead of waiting
  };

  // A parked worker, taken out of the pool, or null when none is parked.
  std::shared_ptr<Parked> TakeParked() {
    std::lock_guard lock(mutex_);
    if (parked_.empty()) return nullptr;
    auto parked = std::move(parked_.back());
    parked_.pop_back();
    return parked;
  }

  std::size_t ParkedCount() {
    std::lock_guard lock(mutex_);
    return parked_.size();
  }

  // Wakes every parked worker to end, and keeps any other from parking.
  void Close() {
    std::vector<std::shared_ptr<Parked>> parked;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      parked.swap(parked_);
    }
    for (const auto& slot : parked) {
      {
        std::lock_guard lock(slot->mutex);
        slot->closed = true;
      }
      slot->ready.notify_one();
    }
  }

  // Runs tasks until a task ends while the pool is full or closed.
  static void Serve(const std::shared_ptr<WorkerPool>& pool, std::string task, Work work) {
    const auto slot = std::make_shared<Parked>();
    for (;;) {
      RunGuarded(task, work);
      // What the task captured goes before it counts as done for anyone who waits on it.
      work = nullptr;
      NameThisThread(kParkedName);
      {
        std::lock_guard lock(pool->mutex_);
        if (pool->closed_ || pool->parked_.size() >= kMaxParkedWorkers) return;
        pool->parked_.push_back(slot);
      }
      {
        std::unique_lock lock(slot->mutex);
        slot->ready.wait(lock, [&] { return slot->given || slot->closed; });
        if (!slot->given) return;
        slot->given = false;
        work = std::move(slot->work);
        slot->work = nullptr;
        task = std::move(slot->task);
      }
      NameThisThread(task);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Parked>> parked_;  // guarded by mutex_
  bool closed_ = false;                          // guarded by mutex_
};

SystemThreads::SystemThreads() : pool_(std::make_shared<WorkerPool>()) {}

SystemThreads::~SystemThreads() { pool_->Close(); }

std::jthread SystemThreads::Start(std::string_view name, ThreadBody body) noexcept {
  return MakeThread(name, std::move(body));
}

bool SystemThreads::Go(std::string_view name, Work work) {
  std::shared_ptr<WorkerPool::Parked> parked = pool_->TakeParked();
  if (parked == nullptr) {
    std::jthread thread = MakeThread(
        name, [pool = pool_, task = std::string(name), work = std::move(work)](std::stop_token) mutable {
          // A worker may have been made before the signals were blocked for the signal task; it
          // serves later tasks too, so it takes no asynchronous signal whenever it was made.
          (void)platform::BlockAsyncSignals();
          WorkerPool::Serve(pool, std::move(task), std::move(work));
        });
    if (!thread.joinable()) return false;
    thread.detach();
    return true;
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

std::size_t SystemThreads::ParkedWorkers() const { return pool_->ParkedCount(); }

}  // namespace agent::runtime
