#include "assistant/task/fsm.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <type_traits>
#include <variant>

#include "assistant/task/commands.h"
#include "core/logs/loggers.h"

namespace agent::assistant::task {

namespace logs = core::logs;

const TaskTransition* FindTaskTransition(std::string_view from, std::string_view event) {
  const auto row = std::ranges::find_if(kTaskTransitions, [&](const TaskTransition& t) {
    return t.from == from && t.event == event;
  });
  return row == kTaskTransitions.end() ? nullptr : &*row;
}

ActionResult TaskEventProcessor::Action(std::string_view action, std::string_view from, std::string_view to,
                                        TaskExecEntity* exec) {
  auto& log = logs::Assistant();
  log.info("[Action] action is {}, fromState is {}, toState is {}", action, from, to);
  std::string state;
  if (exec != nullptr) {
    TaskLock lock = store_.Lock();
    state = exec->State(lock);
  }
  if (state.empty()) {
    log.info("[Action] convert parameter to task failed.");
    return {};
  }
  log.info("[Action] convert parameter to task successfully.");

  // The listener took the state before the row was chosen, and another task may have changed
  // it since (a cancel of a cron task writes "CANCELED" directly). A row applies only to the
  // state it starts from, both before its action and when its target is taken.
  const std::string& id = exec->Pulled().InvocationID;
  const auto moved_on = [&](const std::string& now) {
    log.info("[InvocationID-{}] State is {} now, no longer {}: {} does not apply", id, now, from, action);
    return ActionResult(std::unexpected("state is " + now + ", no longer " + std::string(from)));
  };
  if (state != from) return moved_on(state);

  auto result = ExecTaskAction(store_, action, *exec);
  if (!result) return result;
  {
    TaskLock lock = store_.Lock();
    state = exec->State(lock);
    if (state == from) {
      exec->updateStates(lock, std::string(to));
      return result;
    }
  }
  // The command was started for an execution that was canceled meanwhile: end it at once, so
  // the cancel is not lost.
  if (action == kActionRun && exec->Interface() != nullptr) (void)exec->Interface()->Cancel();
  return moved_on(state);
}

ActionResult ExecTaskAction(TaskStore& store, std::string_view action, TaskExecEntity& exec) {
  auto& log = logs::Assistant();
  if (log.should_log(spdlog::level::info)) {
    std::string dump;
    {
      TaskLock lock = store.Lock();
      dump = exec.Describe(lock);
    }
    log.info("[ExecTaskAction] action is: {}, task is: {}", action, dump);
  }
  TaskInterface* command = exec.Interface();
  const auto no_command = [] { return ActionResult(std::unexpected("TaskInterface is nil")); };

  ActionResult result;
  if (action == kActionRun) {
    if (command != nullptr) {
      result = command->Run(exec.MailboxPtr());
    } else {
      // Nothing can run this command word: the execution ends as a failed start rather than
      // staying "CREATED" for ever.
      ReportNotStarted(*exec.MailboxPtr(), "Unsupported command: \"" + exec.Pulled().Command + "\".");
    }
  } else if (action == kActionPause) {
    result = command != nullptr ? command->Pause() : no_command();
  } else if (action == kActionCarryOn) {
    result = command != nullptr ? command->CarryOn() : no_command();
  } else if (action == kActionCancel || action == kActionTimeout) {
    result = command != nullptr ? command->Cancel() : no_command();
  } else if (action == kActionReturnZero || action == kActionReturnNonzero) {
    result = {};
  } else {
    log.error("Unknown action");
    result = std::unexpected("Unknown action");
  }

  const std::string& id = exec.Pulled().InvocationID;
  if (!result) {
    log.error("[InvocationID-{}] Task executes {} failed and error is: {}", id, action, result.error());
  } else {
    log.debug("[InvocationID-{}] Task executes {} successfully", id, action);
  }
  return result;
}

void RunAndListen(TaskStore& store, TaskExecEntity& exec, std::stop_token stop) {
  auto& log = logs::Assistant();
  const std::string& id = exec.Pulled().InvocationID;
  const std::string& task_id = exec.Pulled().TaskID;
  Mailbox& mailbox = *exec.MailboxPtr();
  log.info("[RunAndListen InvocationID({})] Entering(task id: {})", id, task_id);

  mailbox.PostOwnEvent(kEventRun);
  // The limit comes from the endpoint in seconds and is never scaled; 0 or less expires at once.
  constexpr std::int64_t kLongest = std::int64_t{100} * 365 * 24 * 3600;
  const auto limit = std::chrono::seconds(std::clamp<std::int64_t>(exec.Pulled().Timeout, 0, kLongest));
  runtime::Clock& clock = store.Clock();
  std::optional<runtime::MonotonicTime> deadline = runtime::DeadlineAfter(clock.Now(), limit);

  TaskEventProcessor processor(store);
  while (true) {
    auto message = mailbox.Receive(clock, stop, deadline);
    if (stop.stop_requested()) {
      if (exec.Interface() != nullptr) (void)exec.Interface()->Cancel();
      break;
    }
    if (!message) {
      deadline.reset();  // the time-out expires once
      mailbox.PostOwnEvent(kEventTimeout);
      continue;
    }
    if (std::holds_alternative<ExitToken>(*message)) break;

    if (auto* completion = std::get_if<Completion>(&*message)) {
      log.debug("[RunAndListen InvocationID({})] Exit code({}) trigger", id, completion->exit_code);
      const std::string text = completion->output.value_or("");
      {
        TaskLock lock = store.Lock();
        exec.SetOutput(lock, std::move(completion->output));
      }
      log.debug("[RunAndListen InvocationID({})] Recieve *output from channel, and output is: {}", id, text);
      mailbox.PostOwnEvent(completion->exit_code == 0 ? kEventReturnZero : kEventReturnNonzero);
      continue;
    }

    const std::string& event = std::get<std::string>(*message);
    log.debug("[RunAndListen InvocationID({})] Event({}) trigger", id, event);
    std::string state;
    {
      TaskLock lock = store.Lock();
      state = exec.State(lock);
      if (log.should_log(spdlog::level::debug)) {
        log.debug("[RunAndListen InvocationID({})] State is: {}, event is: {}, TaskExecEntity is: {}", id, state,
                  event, exec.Describe(lock));
      }
      exec.updateEvents(lock, event);
    }
    // An event that does not apply in the state is dropped.
    if (const TaskTransition* row = FindTaskTransition(state, event)) {
      (void)processor.Action(row->action, row->from, row->to, &exec);
    }
    bool final = false;
    {
      TaskLock lock = store.Lock();
      final = IsFinalState(exec.State(lock));
    }
    if (final) mailbox.PostExitToken();
  }
  log.info("[RunAndListen InvocationID({})] Task({}) received exit signal and break out", id, task_id);
  log.info("[RunAndListen InvocationID({})] Leaving(task id: {})", id, task_id);
}

}  // namespace agent::assistant::task
