#include "assistant/task/commands.h"

#include <utility>

#include "core/logs/loggers.h"
#include "platform/files.h"

namespace agent::assistant::task {

namespace logs = core::logs;

namespace {

// What a command's end is reported as: the exit status, or 128 + the signal for a process
// that a signal ended (the shell's convention), so a killed command never reads as success.
std::int64_t ExitCodeOf(const platform::ExitStatus& status) {
  return status.exited ? status.code : 128 + status.signal;
}

}  // namespace

std::expected<bool, std::string> isPathExisted(const std::string& path) {
  // A missing path (or one below a file) is "not found", not an error; anything else that keeps
  // the path from being examined is an error.
  auto exists = platform::PathExists(path);
  if (!exists) return std::unexpected(std::move(exists.error().message));
  return *exists;
}

void ReportNotStarted(Mailbox& mailbox, const std::string& why) {
  const Output output{.ExitCode = -1, .StdOut = "", .StdErr = why};
  mailbox.PostCompletion(Completion{.exit_code = -1, .output = core::json::Encode(output)});
}

TaskRunShell::TaskRunShell(std::shared_ptr<const TaskPulled> pulled, std::shared_ptr<runtime::TaskGroup> workers,
                           runtime::Launcher& launcher, ChildEnvironment child_env)
    : pulled_(std::move(pulled)),
      workers_(std::move(workers)),
      launcher_(launcher),
      child_env_(std::move(child_env)) {}

ActionResult TaskRunShell::Run(std::shared_ptr<Mailbox> mailbox) {
  auto& log = logs::Assistant();
  const std::string& id = pulled_->InvocationID;
  const std::string& work_path = pulled_->CmdMeta.WorkPath;
  const std::string& command_line = pulled_->CmdMeta.Command;

  auto exists = isPathExisted(work_path);
  if (!exists) {
    log.error("[InvocationID-{}] Check path({}) failed and error is: {}", id, work_path, exists.error());
    ReportNotStarted(*mailbox, "Check working directory failed: " + exists.error());
    return {};
  }
  if (!*exists) {
    log.error("[InvocationID-{}] Path({}) does not exist", id, work_path);
    ReportNotStarted(*mailbox, "Working directory does not exist.");
    return {};
  }

  platform::ChildSpec launch = platform::ShellCommand(command_line);
  launch.working_dir = work_path;
  if (child_env_) launch.env = child_env_();
  launch.output_limit = kOutputLimit;
  auto started = launcher_.Start(launch);
  if (!started) {
    log.error("[InvocationID-{}] Exec run of \"{}\" failed and error is: {}", id, command_line,
              started.error().message);
    ReportNotStarted(*mailbox, "Start command failed: " + started.error().message);
    return {};
  }
  std::shared_ptr<platform::ChildProcess> child(std::move(*started));
  {
    std::lock_guard lock(mutex_);
    CMD = child;
  }
  const bool spawned =
      workers_->Go("shell completion", [this_pulled = pulled_, child, mailbox](std::stop_token stop) {
        TaskRunShell::Complete(this_pulled, child, mailbox, stop);
      });
  if (!spawned) {
    // The assistant is being torn down: nobody would read the result.
    (void)child->Kill();
  }
  return {};
}

void TaskRunShell::Complete(const std::shared_ptr<const TaskPulled>& pulled,
                            const std::shared_ptr<platform::ChildProcess>& child,
                            const std::shared_ptr<Mailbox>& mailbox, std::stop_token stop) {
  auto& log = logs::Assistant();
  const std::string& id = pulled->InvocationID;
  const std::string& command_line = pulled->CmdMeta.Command;

  // The wait sleeps until the command ends; a stop (teardown) ends the command, which ends the
  // wait. No periodic wake-up: a task that runs for hours costs nothing while it is silent.
  std::optional<platform::ChildResult> result;
  {
    std::stop_callback on_stop(stop, [&child] { (void)child->Kill(); });
    result = child->Wait();
  }
  const std::int64_t code = ExitCodeOf(result->status);
  if (code != 0) log.error("[InvocationID-{}] Run \"{}\" finished and exit code is: {}", id, command_line, code);
  log.debug("[InvocationID-{}] Run \"{}\" finished", id, command_line);

  const Output output{.ExitCode = code, .StdOut = std::move(result->stdout_text),
                      .StdErr = std::move(result->stderr_text)};
  std::string text;
  try {
    text = core::json::Encode(output);
  } catch (const std::exception& e) {
    log.error("[InvocationID-{}] Marshal strut to string failed and error is: {}", id, e.what());
  }
  mailbox->PostCompletion(Completion{.exit_code = code, .output = text});
  log.debug("[InvocationID-{}] Run finished, output is: {}", id, text);
}

ActionResult TaskRunShell::Cancel() {
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::lock_guard lock(mutex_);
    child = CMD;
  }
  if (!child) return {};
  auto killed = child->Kill();
  if (!killed) {
    logs::Assistant().error("[InvocationID-{}] Kill process failed and error is: {}", pulled_->InvocationID,
                            killed.error().message);
    return std::unexpected(killed.error().message);
  }
  logs::Assistant().info("[InvocationID-{}] Kill process({}) successfully", pulled_->InvocationID, child->pid());
  return {};
}

ActionResult TaskCancel::Run(std::shared_ptr<Mailbox> mailbox) {
  const std::string& target = pulled_->CmdMeta.InvocationID;
  auto& log = logs::Assistant();
  if (log.should_log(spdlog::level::debug)) log.debug("TaskExecEntity.TaskInterface is cancel. {}", core::json::Encode(*pulled_));
  auto store = store_.lock();
  auto task = store ? store->Find(target) : nullptr;
  if (task) {
    store->sendCancelEvent(*task);
  } else {
    logs::Assistant().warn("AimedTask to cancel does not exist. Invocation id: {}", target);
  }
  mailbox->PostCompletion(Completion{.exit_code = 0, .output = std::nullopt});
  return {};
}

}  // namespace agent::assistant::task
