#pragma once

#include <condition_variable>
#include <cstddef>
#include <date/date.h>

#include "platform/time_zone.h"
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "assistant/cron/scheduler.h"
#include "assistant/task/mailbox.h"
#include "assistant/task/records.h"
#include "runtime/launcher.h"
#include "runtime/task_group.h"

namespace agent::assistant::task {

class TaskStore;

// Proof that the assistant-wide task lock is held. Everything that lock guards (the task map,
// every task's execution list, scheduler and cancel mark, and the State, States, Events and
// Output of every execution) is reached only through members that take one, so the locking
// rule is checked by the compiler. Only TaskStore::Lock makes one. Never hold it while posting
// to a mailbox that another task might be blocked on, or while waiting for another task that
// needs the lock.
class TaskLock {
 public:
  TaskLock(TaskLock&&) = default;
  TaskLock& operator=(TaskLock&&) = default;

 private:
  friend class TaskStore;
  explicit TaskLock(std::mutex& mutex) : lock_(mutex) {}
  std::unique_lock<std::mutex> lock_;
};

using ActionResult = std::expected<void, std::string>;

// Variables set for a shell command on top of the agent's environment, asked at every start so
// that the values in force then are used.
using ChildEnvironment = std::function<std::vector<std::pair<std::string, std::string>>()>;

// What an execution runs. Run reports the end of the command through the mailbox it is given
// (one Completion); it returns once the command is under way.
class TaskInterface {
 public:
  virtual ~TaskInterface() = default;
  virtual ActionResult Cancel() = 0;
  virtual ActionResult CarryOn() = 0;
  virtual ActionResult Pause() = 0;
  virtual ActionResult Run(std::shared_ptr<Mailbox> mailbox) = 0;
};

// One execution of a task: its command implementation (null for an unknown command word), the
// pulled record (immutable), its mailbox, and the guarded state.
class TaskExecEntity {
 public:
  static constexpr std::size_t kHistoryLimit = 20;

  TaskExecEntity(std::shared_ptr<const TaskPulled> pulled, std::shared_ptr<TaskInterface> command);

  const TaskPulled& Pulled() const { return *pulled_; }
  TaskInterface* Interface() const { return command_.get(); }
  const std::shared_ptr<Mailbox>& MailboxPtr() const { return mailbox_; }

  const std::string& State(const TaskLock&) const { return state_; }
  // Newest first, at most kHistoryLimit each.
  const std::deque<std::string>& States(const TaskLock&) const { return states_; }
  const std::deque<std::string>& Events(const TaskLock&) const { return events_; }
  const std::optional<std::string>& Output(const TaskLock&) const { return output_; }

  // updateStates and updateEvents keep the names the design documents give them.
  void updateStates(const TaskLock&, const std::string& state);
  void updateEvents(const TaskLock&, const std::string& event);
  void SetOutput(const TaskLock&, std::optional<std::string> output) { output_ = std::move(output); }

  // A one-line dump of the execution for messages.
  std::string Describe(const TaskLock&) const { return DescribeUnguarded(); }
  // Only for an execution that no other task can reach yet.
  std::string DescribeUnguarded() const;

 private:
  const std::shared_ptr<const TaskPulled> pulled_;
  const std::shared_ptr<TaskInterface> command_;
  const std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();

  std::string state_ = kStateCreated;   // guarded by the task lock
  std::deque<std::string> states_;      // guarded by the task lock
  std::deque<std::string> events_;      // guarded by the task lock
  std::optional<std::string> output_;   // guarded by the task lock
};

// One known task: the pulled record, its cron scheduler (cron tasks only) and its executions,
// newest first.
class Task {
 public:
  static constexpr std::size_t kMaxExecutions = 10;

  explicit Task(std::shared_ptr<const TaskPulled> pulled) : pulled_(std::move(pulled)) {}

  const TaskPulled& Pulled() const { return *pulled_; }
  const std::shared_ptr<const TaskPulled>& PulledPtr() const { return pulled_; }
  bool IsCron() const { return !pulled_->Cron.empty(); }

  const std::deque<std::shared_ptr<TaskExecEntity>>& TaskExecEntityList(const TaskLock&) const {
    return executions_;
  }

  // Puts `exec` at the front. A full list first loses its oldest execution, whose command is
  // cancelled directly (its process ends; its listener ends on its own).
  // pushTaskExec, getTaskState and getTaskOutput keep the names the design documents give them.
  void pushTaskExec(const TaskLock&, std::shared_ptr<TaskExecEntity> exec);

  // The status reported for the task: the newest execution's state, except for a cron task:
  // "RUNNING" until it has been canceled, "CANCELED" once its newest execution has ended after
  // the cancel.
  std::string getTaskState(const TaskLock&) const;
  // The newest execution's output text; empty while it has none.
  std::string getTaskOutput(const TaskLock&) const;

  cron::Scheduler* Cron(const TaskLock&) const { return cron_.get(); }
  void SetCron(const TaskLock&, std::unique_ptr<cron::Scheduler> scheduler) { cron_ = std::move(scheduler); }

  // Set by a cancel; a cron activation that started before the cancel adds nothing after it.
  bool Canceled(const TaskLock&) const { return canceled_; }
  void MarkCanceled(const TaskLock&) { canceled_ = true; }

 private:
  const std::shared_ptr<const TaskPulled> pulled_;
  std::unique_ptr<cron::Scheduler> cron_;                 // guarded by the task lock
  std::deque<std::shared_ptr<TaskExecEntity>> executions_;  // guarded by the task lock
  bool canceled_ = false;                                  // guarded by the task lock
};

// The task map with the assistant-wide lock, and the operations that create, start and cancel
// executions. Shared (shared_ptr) by every task of the assistant: cron activations and
// execution listeners may outlive the assistant object by a moment.
class TaskStore : public std::enable_shared_from_this<TaskStore> {
 public:
  // `clock`: what time-outs and cron schedules are measured on; `threads`: what starts the
  // cron schedulers' threads and activations; `launcher`: what shell commands are started
  // through; `zone`: zone of the cron schedulers (getCSTLocation when null); `child_env`: what
  // every shell command gets in its environment (nothing when empty).
  static std::shared_ptr<TaskStore> Create(std::shared_ptr<runtime::TaskGroup> workers, runtime::Clock& clock,
                                           runtime::Threads& threads, runtime::Launcher& launcher,
                                           const platform::TimeZone* zone = nullptr,
                                           ChildEnvironment child_env = {});

  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  TaskLock Lock() const { return TaskLock(mutex_); }

  std::map<std::string, std::shared_ptr<Task>>& TaskMap(const TaskLock&) { return task_map_; }
  const std::map<std::string, std::shared_ptr<Task>>& TaskMap(const TaskLock&) const { return task_map_; }

  std::size_t Size() const;
  // Waits until the map holds a task; false when `stop` was requested first.
  bool WaitUntilNotEmpty(std::stop_token stop) const;
  std::shared_ptr<Task> Find(const std::string& invocation_id) const;

  // Enters every record that is new by its invocation identifier and starts its first
  // execution, or its cron scheduler.
  void AddPulled(const std::vector<TaskPulled>& pulled);

  std::shared_ptr<TaskExecEntity> InstantiateTaskExecEntity(std::shared_ptr<const TaskPulled> pulled);
  std::shared_ptr<TaskInterface> InstantiateTaskInterface(const std::shared_ptr<const TaskPulled>& pulled);

  // Runs the execution's listener as a task of its own, until the execution has ended.
  void StartTaskExecEntity(std::shared_ptr<TaskExecEntity> exec);

  // Cancels every execution of `task`; a cron task's scheduler is stopped first.
  // Name kept as the design documents have it.
  void sendCancelEvent(Task& task);

  runtime::TaskGroup& Workers() const { return *workers_; }
  runtime::Clock& Clock() const { return watch_->Clock(); }

 private:
  TaskStore(std::shared_ptr<runtime::TaskGroup> workers, runtime::Clock& clock, runtime::Threads& threads,
            runtime::Launcher& launcher,
            const platform::TimeZone* zone, ChildEnvironment child_env);

  void CronActivation(const std::shared_ptr<Task>& task);

  const std::shared_ptr<runtime::TaskGroup> workers_;
  runtime::Launcher& launcher_;
  const platform::TimeZone* const zone_;
  const ChildEnvironment child_env_;
  // Shared with the cron schedulers of the tasks.
  const std::shared_ptr<cron::ClockWatch> watch_;

  // The assistant-wide task lock; see TaskLock.
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Task>> task_map_;  // guarded by mutex_
  mutable std::condition_variable_any not_empty_;            // signalled when a task enters the map
};

// The zone of the cron schedulers: "Asia/Shanghai", or the local zone when the database
// lacks it.
// Name kept as the design documents have it.
const platform::TimeZone* getCSTLocation();

}  // namespace agent::assistant::task
