#include "assistant/task/task.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "assistant/cron/schedule.h"
#include "assistant/task/commands.h"
#include "assistant/task/fsm.h"
#include "core/logs/loggers.h"

namespace agent::assistant::task {

namespace logs = core::logs;

bool IsFinalState(const std::string& state) {
  return state == kStateTimeout || state == kStateFailed || state == kStateSucceeded || state == kStateCanceled;
}

TaskExecEntity::TaskExecEntity(std::shared_ptr<const TaskPulled> pulled, std::shared_ptr<TaskInterface> command)
    : pulled_(std::move(pulled)), command_(std::move(command)) {}

void TaskExecEntity::updateStates(const TaskLock&, const std::string& state) {
  if (states_.size() >= kHistoryLimit) states_.pop_back();
  states_.push_front(state);
  state_ = state;
}

void TaskExecEntity::updateEvents(const TaskLock&, const std::string& event) {
  if (events_.size() >= kHistoryLimit) events_.pop_back();
  events_.push_front(event);
}

std::string TaskExecEntity::DescribeUnguarded() const {
  return fmt::format("{{TaskPulled:{} HasTaskInterface:{} State:{} States:[{}] Events:[{}] Output:{}}}",
                     core::json::Encode(*pulled_), command_ != nullptr, state_, fmt::join(states_, " "),
                     fmt::join(events_, " "), output_ ? *output_ : "<nil>");
}

void Task::pushTaskExec(const TaskLock&, std::shared_ptr<TaskExecEntity> exec) {
  if (executions_.size() >= kMaxExecutions) {
    logs::Assistant().debug("CRON_TASKEXEC_MAINTAIN_COUNT over");
    const auto& oldest = executions_.back();
    if (oldest && oldest->Interface() != nullptr) (void)oldest->Interface()->Cancel();
    executions_.pop_back();
  }
  executions_.push_front(std::move(exec));
}

std::string Task::getTaskState(const TaskLock& lock) const {
  if (executions_.empty()) {
    logs::Assistant().error("t.TaskExecEntityList.Front() is nil");
    return kStateRunning;
  }
  const std::string& state = executions_.front()->State(lock);
  if (!IsCron() || state == kStateCanceled) return state;
  // A canceled cron task whose running command ended by itself before it could be killed
  // still ends canceled; otherwise it would be reported "RUNNING", and kept, for ever.
  if (canceled_ && IsFinalState(state)) return kStateCanceled;
  return kStateRunning;
}

std::string Task::getTaskOutput(const TaskLock& lock) const {
  if (executions_.empty()) {
    logs::Assistant().warn("Task(ID-{}) list front is nil.", pulled_->TaskID);
    return {};
  }
  const auto& output = executions_.front()->Output(lock);
  if (!output) {
    logs::Assistant().warn("taskExecEntity.Output is nil, return empty output");
    return {};
  }
  logs::Assistant().debug("taskExecEntity.Output is: {}", *output);
  return *output;
}

const platform::TimeZone* getCSTLocation() {
  auto zone = cron::FindZone("Asia/Shanghai");
  if (!zone) {
    logs::Assistant().error("Get time location failed and error is: ; just return local time location {}",
                            zone.error());
    return cron::LocalZone();
  }
  return *zone;
}

std::shared_ptr<TaskStore> TaskStore::Create(std::shared_ptr<runtime::TaskGroup> workers, runtime::Clock& clock,
                                             runtime::Threads& threads, runtime::Launcher& launcher,
                                             const platform::TimeZone* zone, ChildEnvironment child_env) {
  return std::shared_ptr<TaskStore>(new TaskStore(std::move(workers), clock, threads, launcher,
                                                  zone != nullptr ? zone : getCSTLocation(), std::move(child_env)));
}

TaskStore::TaskStore(std::shared_ptr<runtime::TaskGroup> workers, runtime::Clock& clock, runtime::Threads& threads,
                     runtime::Launcher& launcher, const platform::TimeZone* zone, ChildEnvironment child_env)
    : workers_(std::move(workers)), launcher_(launcher), zone_(zone), child_env_(std::move(child_env)),
      watch_(std::make_shared<cron::ClockWatch>(clock, threads)) {}

std::size_t TaskStore::Size() const {
  std::lock_guard lock(mutex_);
  return task_map_.size();
}

bool TaskStore::WaitUntilNotEmpty(std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  return not_empty_.wait(lock, stop, [&] { return !task_map_.empty(); });
}

std::shared_ptr<Task> TaskStore::Find(const std::string& invocation_id) const {
  std::lock_guard lock(mutex_);
  auto it = task_map_.find(invocation_id);
  return it == task_map_.end() ? nullptr : it->second;
}

std::shared_ptr<TaskInterface> TaskStore::InstantiateTaskInterface(const std::shared_ptr<const TaskPulled>& pulled) {
  logs::Assistant().debug("Initialize TaskInterface, command is: {}", pulled->Command);
  if (pulled->Command == kCommandCancel) return std::make_shared<TaskCancel>(pulled, weak_from_this());
  if (pulled->Command == kCommandRunShell) {
    logs::Assistant().debug("[InvocationID-{}] Initialize TaskRunShell", pulled->InvocationID);
    return std::make_shared<TaskRunShell>(pulled, workers_, launcher_, child_env_);
  }
  logs::Assistant().error("Initialize TaskInterface failed, command is: {}", pulled->Command);
  return nullptr;
}

std::shared_ptr<TaskExecEntity> TaskStore::InstantiateTaskExecEntity(std::shared_ptr<const TaskPulled> pulled) {
  auto command = InstantiateTaskInterface(pulled);
  auto exec = std::make_shared<TaskExecEntity>(std::move(pulled), std::move(command));
  auto& log = logs::Assistant();
  if (log.should_log(spdlog::level::debug)) log.debug("Initialize TaskExecEntity is: {}", exec->DescribeUnguarded());
  return exec;
}

void TaskStore::StartTaskExecEntity(std::shared_ptr<TaskExecEntity> exec) {
  workers_->Go("task execution", [store = shared_from_this(), exec = std::move(exec)](std::stop_token stop) {
    logs::Assistant().debug("[StartTaskExecEntity] Enter StartTaskExecEntity");
    RunAndListen(*store, *exec, stop);
  });
}

void TaskStore::AddPulled(const std::vector<TaskPulled>& pulled) {
  for (const TaskPulled& record : pulled) {
    auto shared = std::make_shared<const TaskPulled>(record);
    auto task = std::make_shared<Task>(shared);
    std::shared_ptr<TaskExecEntity> first;
    {
      TaskLock lock = Lock();
      if (task_map_.contains(record.InvocationID)) {
        logs::Assistant().info("Task({}) has been existed in TaskMap, continue", record.InvocationID);
        continue;
      }
      task_map_.emplace(record.InvocationID, task);
      not_empty_.notify_all();
      logs::Assistant().info("I am set new to map {}", record.InvocationID);
      first = InstantiateTaskExecEntity(shared);
      task->pushTaskExec(lock, first);
      if (task->IsCron()) {
        auto scheduler = std::make_unique<cron::Scheduler>(zone_, watch_);
        // A rejected expression leaves a scheduler that never activates: the task is reported
        // "RUNNING" until it is canceled.
        auto added = scheduler->AddJob(record.Cron, [store = weak_from_this(), weak_task = std::weak_ptr<Task>(task)] {
          auto self = store.lock();
          auto target = weak_task.lock();
          if (self && target) self->CronActivation(target);
        });
        if (!added) logs::Assistant().debug("Cron({}) of task {} rejected: {}", record.Cron, record.InvocationID,
                                            added.error());
        scheduler->Start();
        task->SetCron(lock, std::move(scheduler));
      }
    }
    if (!task->IsCron()) StartTaskExecEntity(std::move(first));
  }
}

void TaskStore::CronActivation(const std::shared_ptr<Task>& task) {
  logs::Assistant().debug("Cron job in, invocation id: {}.", task->Pulled().InvocationID);
  auto exec = InstantiateTaskExecEntity(task->PulledPtr());
  if (exec->Interface() == nullptr) logs::Assistant().debug("TaskExecEntity.TaskInterface is nil.");
  {
    TaskLock lock = Lock();
    if (task->Canceled(lock)) return;
    task->pushTaskExec(lock, exec);
  }
  StartTaskExecEntity(std::move(exec));
}

void TaskStore::sendCancelEvent(Task& task) {
  std::vector<std::shared_ptr<TaskExecEntity>> to_post;
  {
    TaskLock lock = Lock();
    const auto& list = task.TaskExecEntityList(lock);
    auto& log = logs::Assistant();
    if (log.should_log(spdlog::level::debug)) {
      std::vector<std::string> dumps;
      for (const auto& exec : list) dumps.push_back(exec->Describe(lock));
      log.debug("Task get canceled now, TaskExecEntityList len is {}, [{}]", list.size(), fmt::join(dumps, " "));
    }
    if (cron::Scheduler* scheduler = task.Cron(lock)) {
      log.debug("Is cron task been canceling");
      // The scheduler's own thread never takes the task lock, so stopping it here cannot block.
      scheduler->Stop();
    }
    task.MarkCanceled(lock);
    for (const auto& exec : list) {
      if (task.IsCron() && exec->State(lock) != kStateRunning) {
        exec->updateStates(lock, kStateCanceled);
      } else {
        to_post.push_back(exec);
      }
    }
  }
  for (const auto& exec : to_post) {
    if (!exec->MailboxPtr()->TryPostEvent(kEventCancel)) {
      logs::Assistant().warn("[InvocationID-{}] Event queue is full, cancel event dropped",
                             exec->Pulled().InvocationID);
    }
  }
}

}  // namespace agent::assistant::task
