#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/cron/schedule.h"
#include "runtime/task.h"

namespace agent::assistant::cron {

// Runs jobs on cron schedules in one zone. Its own thread waits for the next activation; each
// activation of a job starts as its own short task, so activations of a slow job overlap.
// A scheduler without any job (its only expression was rejected) runs and never activates.
class Scheduler {
 public:
  using Job = std::function<void()>;

  // `zone` null means UTC; an expression's own "TZ=" prefix overrides it.
  explicit Scheduler(const platform::TimeZone* zone);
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
