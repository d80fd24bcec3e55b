#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "assistant/task/task.h"
#include "platform/child_process.h"
#include "runtime/launcher.h"

namespace agent::assistant::task {

// Bytes kept of each output stream of a shell command; the rest is read and dropped.
inline constexpr std::size_t kOutputLimit = 8192;

// Whether `path` exists: a path that is missing (or empty) gives false; a status that cannot
// be read for another reason gives that error.
// Name kept as the design documents have it.
std::expected<bool, std::string> isPathExisted(const std::string& path);

// "RUN_SHELL": the system's shell (/bin/bash -c on Linux, cmd.exe /c on Windows) runs the
// command line in the working directory.
class TaskRunShell : public TaskInterface {
 public:
  // `launcher`: what the command is started through; it outlives the command.
  TaskRunShell(std::shared_ptr<const TaskPulled> pulled, std::shared_ptr<runtime::TaskGroup> workers,
               runtime::Launcher& launcher, ChildEnvironment child_env = {});

  // Starts the command and a completion task that posts its exit code and output. A command
  // that cannot be started (missing or unexaminable directory, no shell) is reported at once
  // as exit code -1 with the reason in "std_err".
  ActionResult Run(std::shared_ptr<Mailbox> mailbox) override;
  // Ends the started command and everything it started; nothing to do before Run. Fails from
  // the moment the command has ended by itself (even while its output is still being read), so
  // a time-out or cancel that comes too late leaves the execution to end by its own exit code.
  ActionResult Cancel() override;
  ActionResult Pause() override { return {}; }
  ActionResult CarryOn() override { return {}; }

 private:
  // Waits for the command's end and posts its exit code and output.
  static void Complete(const std::shared_ptr<const TaskPulled>& pulled,
                       const std::shared_ptr<platform::ChildProcess>& child, const std::shared_ptr<Mailbox>& mailbox,
                       std::stop_token stop);

  const std::shared_ptr<const TaskPulled> pulled_;
  const std::shared_ptr<runtime::TaskGroup> workers_;
  runtime::Launcher& launcher_;
  const ChildEnvironment child_env_;
  std::mutex mutex_;
  // Name kept as the design documents have it.
  std::shared_ptr<platform::ChildProcess> CMD;  // guarded by mutex_; set once started
};

// "CANCEL": cancels every execution of the task named by CmdMeta.InvocationID.
class TaskCancel : public TaskInterface {
 public:
  TaskCancel(std::shared_ptr<const TaskPulled> pulled, std::weak_ptr<TaskStore> store)
      : pulled_(std::move(pulled)), store_(std::move(store)) {}

  ActionResult Run(std::shared_ptr<Mailbox> mailbox) override;
  ActionResult Cancel() override { return {}; }
  ActionResult Pause() override { return {}; }
  ActionResult CarryOn() override { return {}; }

 private:
  const std::shared_ptr<const TaskPulled> pulled_;
  const std::weak_ptr<TaskStore> store_;
};

// Reports a command that could not be started: exit code -1 and `why` in "std_err".
void ReportNotStarted(Mailbox& mailbox, const std::string& why);

}  // namespace agent::assistant::task
