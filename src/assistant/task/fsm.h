#pragma once

#include <stop_token>
#include <string>

#include "assistant/task/task.h"
#include "runtime/state_machine.h"

namespace agent::assistant::task {

using TaskTable = runtime::TransitionTable<std::string, std::string, std::string>;

// The eight-row transition table shared by every execution; built once, read-only.
const TaskTable& TaskFSM();

// The delegate of TaskFSM: runs a row's action on the execution and, when it succeeds, moves
// the execution to the row's target state.
class TaskEventProcessor {
 public:
  explicit TaskEventProcessor(TaskStore& store) : store_(store) {}

  void OnEnter(const std::string&) {}
  void OnExit(const std::string&) {}
  ActionResult Action(const std::string& action, const std::string& from, const std::string& to,
                      TaskExecEntity* exec);

 private:
  TaskStore& store_;
};

// Maps an action to an operation of the execution's command implementation.
ActionResult ExecTaskAction(TaskStore& store, const std::string& action, TaskExecEntity& exec);

// The listener of one execution: runs it through the table until it reaches a final state.
// A stop request (tests only) ends its command and returns.
void RunAndListen(TaskStore& store, TaskExecEntity& exec, std::stop_token stop);

}  // namespace agent::assistant::task
