#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/cron/schedule.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace agent::assistant::cron {

// Wakes every scheduler that uses it when the wall clock moves otherwise than the monotonic
// clock (a step either way, or drift past a tolerance), looking at both once a second on one
// thread. A scheduler then waits for its own next activation alone: a thousand idle cron
// tasks cost one wake-up a second, not a thousand. The thread runs while a scheduler is a
// member; the schedulers share the watch.
class ClockWatch {
 public:
  // The watch and its schedulers read and wait on `clock` and start their threads and
  // activations with `threads`; both must outlive the watch and its schedulers.
  ClockWatch(runtime::Clock& clock, runtime::Threads& threads) : clock_(clock), threads_(threads) {}

  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

  runtime::Clock& Clock() const { return clock_; }
  runtime::Threads& Threads() const { return threads_; }

  // False when the watch's thread was refused: the caller then looks at the clock itself.
  bool Join(const void* key, std::function<void()> wake);
  // No wake-up of `key` runs once this returns; the last member out ends the thread.
  void Leave(const void* key);

 private:
  void Loop(std::stop_token stop);

  runtime::Clock& clock_;
  runtime::Threads& threads_;
  std::mutex mutex_;  // guards members_ and thread_; taken before any scheduler's own lock
  std::map<const void*, std::function<void()>> members_;
  runtime::Task thread_;  // last: its destruction stops and joins the thread first
};

// Runs jobs on cron schedules in one zone. Its own thread waits for the next activation; each
// activation of a job starts as its own short task, so activations of a slow job overlap.
// A scheduler without any job (its only expression was rejected) runs and never activates.
class Scheduler {
 public:
  using Job = std::function<void()>;

  // `zone` null means UTC; an expression's own "TZ=" prefix overrides it. The scheduler reads
  // and waits on the watch's clock and starts its thread and activations with its threads.
  Scheduler(const platform::TimeZone* zone, std::shared_ptr<ClockWatch> watch);
  ~Scheduler();  // Stop()

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Parses `expr` and adds the job; the error of a rejected expression adds nothing. Jobs may
  // be added before or after Start; the first activation is the first one after the addition.
  std::expected<void, std::string> AddJob(std::string_view expr, Job job);
  void Add(const Schedule& schedule, Job job);

  // Starts the scheduler thread; does nothing when started or stopped before.
  void Start();

  // Ends the scheduler thread promptly. No activation starts after Stop returns (one that
  // started before keeps running). Idempotent; may be called from a job.
  void Stop();

 private:
  // Shared with activation tasks, which may outlive the scheduler: an activation starts its
  // job only while the gate is open, and Stop closes it.
  struct Gate {
    std::mutex mutex;
    bool open = true;
  };

  struct Entry {
    Schedule schedule;
    std::shared_ptr<const Job> job;
    TimePoint next = kNever;
    bool fresh = true;  // next not computed yet
  };

  void Loop(std::stop_token stop);
  void Launch(const std::shared_ptr<const Job>& job);

  const platform::TimeZone* const zone_;
  const std::shared_ptr<ClockWatch> watch_;
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();

  std::mutex mutex_;  // guards entries_, added_ and clock_moved_
  std::condition_variable_any cv_;
  std::vector<Entry> entries_;
  bool added_ = false;
  bool clock_moved_ = false;  // set by the process's clock watch

  std::mutex lifecycle_mutex_;  // serialises Start and Stop
  bool started_ = false;
  bool stopped_ = false;
  // Whether the clock watch wakes this scheduler; set before the thread starts, never changed
  // after (Stop leaves the watch once).
  bool watched_ = false;
  runtime::Task thread_;
};

}  // namespace agent::assistant::cron
