#pragma once

#include <array>
#include <stop_token>
#include <string_view>

#include "assistant/task/records.h"
#include "assistant/task/task.h"

namespace agent::assistant::task {

// One row of the task's transition table: in state `from`, `event` leads to state `to` through
// `action`. States and events are the strings the records keep and the endpoint reads.
struct TaskTransition {
  std::string_view from;
  std::string_view event;
  std::string_view to;
  std::string_view action;
};

// The transitions of every execution. The task keeps its own table rather than a generic state
// machine: the state belongs to the execution, guarded by the store's lock, read with the rest
// of the execution for replies and also written outside the table (the cancel of a cron task),
// so a machine holding a state of its own would keep a second copy to keep in step; and nothing
// happens on entering or leaving a state, so all a row needs is this lookup.
inline constexpr std::array<TaskTransition, 8> kTaskTransitions{{
    {kStateCreated, kEventRun, kStateRunning, kActionRun},
    {kStateRunning, kEventPause, kStateSleeping, kActionPause},
    {kStateSleeping, kEventCarryOn, kStateRunning, kActionCarryOn},
    {kStateRunning, kEventTimeout, kStateTimeout, kActionTimeout},
    {kStateRunning, kEventReturnNonzero, kStateFailed, kActionReturnNonzero},
    {kStateRunning, kEventReturnZero, kStateSucceeded, kActionReturnZero},
    {kStateRunning, kEventCancel, kStateCanceled, kActionCancel},
    {kStateCreated, kEventCancel, kStateCanceled, kActionCancel},
}};

// The row for `event` in state `from`; null when the event does not apply there (it is ignored).
const TaskTransition* FindTaskTransition(std::string_view from, std::string_view event);

// Runs a row's action on the execution and, when it succeeds, moves the execution to the
// row's target state.
class TaskEventProcessor {
 public:
  explicit TaskEventProcessor(TaskStore& store) : store_(store) {}

  ActionResult Action(std::string_view action, std::string_view from, std::string_view to, TaskExecEntity* exec);

 private:
  TaskStore& store_;
};

// Maps an action to an operation of the execution's command implementation.
ActionResult ExecTaskAction(TaskStore& store, std::string_view action, TaskExecEntity& exec);

// The listener of one execution: runs it through the table until it reaches a final state.
// A stop request (tests only) ends its command and returns.
void RunAndListen(TaskStore& store, TaskExecEntity& exec, std::stop_token stop);

}  // namespace agent::assistant::task
