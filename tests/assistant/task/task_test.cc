#include "assistant/task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "assistant/task/commands.h"
#include "assistant/task/fsm.h"
#include "platform/build_info.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/processes.h"
#include "runtime/task_group.h"
#include "support/fake_endpoint.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_launcher.h"

namespace agent::assistant::task {
namespace {

using namespace std::chrono_literals;
using agent::testing::LogCapture;
using agent::testing::TempDir;
using agent::testing::WaitFor;

// Task time-outs and cron schedules here are the endpoint's (seconds): the system's clock.
runtime::SystemClock clock;
runtime::SystemLauncher launcher;
// The system's threads, as the agent's; the assistant's tasks may outlive a test by a moment.
runtime::SystemThreads threads;

// A task group as the assistant makes it: shared with the store and the commands.
std::shared_ptr<runtime::TaskGroup> AssistantWorkers() {
  return std::make_shared<runtime::TaskGroup>(threads, runtime::TaskGroup::AtEnd::kLeave);
}

// Records which executions had their command cancelled.
class RecordingCommand : public TaskInterface {
 public:
  RecordingCommand(int id, std::shared_ptr<std::vector<int>> cancelled) : id_(id), cancelled_(std::move(cancelled)) {}
  ActionResult Cancel() override {
    cancelled_->push_back(id_);
    return {};
  }
  ActionResult CarryOn() override { return {}; }
  ActionResult Pause() override { return {}; }
  ActionResult Run(std::shared_ptr<Mailbox>) override { return {}; }

 private:
  int id_;
  std::shared_ptr<std::vector<int>> cancelled_;
};

TEST(TaskExecutions, AtMostTenAreKeptAndTheOldestIsCancelledWhenDropped) {
  auto store = TaskStore::Create(AssistantWorkers(), clock, threads, launcher, *cron::FindZone("UTC"));
  TaskPulled record;
  record.InvocationID = "cron-1";
  record.Cron = "* * * * * *";
  auto pulled = std::make_shared<const TaskPulled>(record);
  Task task(pulled);
  auto cancelled = std::make_shared<std::vector<int>>();
  std::vector<std::shared_ptr<TaskExecEntity>> made;
  for (int i = 0; i < 13; ++i) {
    made.push_back(std::make_shared<TaskExecEntity>(pulled, std::make_shared<RecordingCommand>(i, cancelled)));
    task.pushTaskExec(store->Lock(), made.back());
  }
  TaskLock lock = store->Lock();
  const auto& list = task.TaskExecEntityList(lock);
  ASSERT_EQ(list.size(), Task::kMaxExecutions);
  EXPECT_EQ(list.front(), made[12]);  // newest first
  EXPECT_EQ(list.back(), made[3]);
  EXPECT_EQ(*cancelled, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(task.getTaskState(lock), "RUNNING");  // a cron task that was not canceled
}

TEST(TaskStatus, NewestExecutionDecidesExceptForCronTasks) {
  auto store = TaskStore::Create(AssistantWorkers(), clock, threads, launcher, *cron::FindZone("UTC"));
  const struct {
    const char* cron;
    bool canceled;
    const char* newest;
    const char* reported;
  } cases[] = {
      {"", false, "CREATED", "CREATED"},
      {"", false, "SUCCEEDED", "SUCCEEDED"},
      {"", true, "FAILED", "FAILED"},
      {"", true, "CANCELED", "CANCELED"},
      {"* * * * * *", false, "SUCCEEDED", "RUNNING"},
      {"* * * * * *", false, "CANCELED", "CANCELED"},
      // Canceled, the running command not ended yet.
      {"* * * * * *", true, "RUNNING", "RUNNING"},
      // Canceled, the running command ended by itself before it could be killed.
      {"* * * * * *", true, "SUCCEEDED", "CANCELED"},
      {"* * * * * *", true, "TIMEOUT", "CANCELED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cron) + (c.canceled ? " canceled " : " ") + c.newest);
    TaskPulled record;
    record.InvocationID = "status";
    record.Cron = c.cron;
    auto pulled = std::make_shared<const TaskPulled>(record);
    Task task(pulled);
    TaskLock lock = store->Lock();
    EXPECT_EQ(task.getTaskState(lock), "RUNNING");  // no execution yet
    task.pushTaskExec(lock, std::make_shared<TaskExecEntity>(pulled, nullptr));
    task.TaskExecEntityList(lock).front()->updateStates(lock, c.newest);
    if (c.canceled) task.MarkCanceled(lock);
    EXPECT_EQ(task.getTaskState(lock), c.reported);
  }
}

TEST(TaskCancelEvents, ACancelFindingAFullEventQueueNeverBlocks) {
  auto store = TaskStore::Create(AssistantWorkers(), clock, threads, launcher, *cron::FindZone("UTC"));
  TaskPulled record;
  record.InvocationID = "ended-1";
  auto pulled = std::make_shared<const TaskPulled>(record);
  Task task(pulled);
  auto exec = std::make_shared<TaskExecEntity>(pulled, nullptr);
  task.pushTaskExec(store->Lock(), exec);
  // No listener drains the queue, as after the execution has ended.
  for (int i = 0; i < 5; ++i) store->sendCancelEvent(task);
  EXPECT_EQ(exec->MailboxPtr()->Size(), Mailbox::kEventCapacity);
}

// Gone, or a zombie that nobody has collected yet.
bool Ended(int pid) {
  // A process that ends while its stat is read fails the read (ESRCH): that is an end too.
  const auto stat = platform::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close == std::string::npos || stat->substr(close + 1, 3) == " Z ";
}

// Starts nothing and cannot end anything: its Cancel fails as it does for a process that has
// just ended by itself.
class LateCommand : public TaskInterface {
 public:
  ActionResult Cancel() override {
    ++cancels;
    return std::unexpected("process already finished");
  }
  ActionResult CarryOn() override { return {}; }
  ActionResult Pause() override { return {}; }
  ActionResult Run(std::shared_ptr<Mailbox>) override { return {}; }

  std::atomic<int> cancels = 0;
};

TEST(TaskStateMachine, TimeOutWhoseCancelFailsLeavesTheExitCodeToEndTheExecution) {
  auto workers = AssistantWorkers();
  auto store = TaskStore::Create(workers, clock, threads, launcher, *cron::FindZone("UTC"));
  TaskPulled record;
  record.InvocationID = "late-1";
  record.Command = "RUN_SHELL";
  record.Timeout = 0;  // expires at once
  auto command = std::make_shared<LateCommand>();
  auto exec = std::make_shared<TaskExecEntity>(std::make_shared<const TaskPulled>(record), command);
  std::atomic<bool> left = false;
  std::jthread listener([&](std::stop_token stop) {
    RunAndListen(*store, *exec, stop);
    left = true;
  });

  const auto events = [&] {
    TaskLock lock = store->Lock();
    return std::vector<std::string>(exec->Events(lock).begin(), exec->Events(lock).end());
  };
  ASSERT_TRUE(WaitFor([&] { return command->cancels == 1; }, 30s));
  ASSERT_EQ(events(), (std::vector<std::string>{"EVENT_TIMEOUT", "EVENT_RUN"}));

  // The exit code that arrives after the failed cancel decides.
  ASSERT_TRUE(exec->MailboxPtr()->PostCompletion(Completion{.exit_code = 0, .output = "done"}));
  ASSERT_TRUE(WaitFor([&] { return left.load(); }, 30s));
  TaskLock lock = store->Lock();
  EXPECT_EQ(exec->State(lock), "SUCCEEDED");
  EXPECT_EQ(exec->Output(lock), "done");
  EXPECT_EQ(std::vector<std::string>(exec->States(lock).begin(), exec->States(lock).end()),
            (std::vector<std::string>{"SUCCEEDED", "RUNNING"}));
}

// Counts what it is asked to do; Run may be held until the test lets it go on.
class GatedCommand : public TaskInterface {
 public:
  ActionResult Cancel() override {
    ++cancels;
    return {};
  }
  ActionResult CarryOn() override { return {}; }
  ActionResult Pause() override { return {}; }
  ActionResult Run(std::shared_ptr<Mailbox>) override {
    entered = true;
    while (held) std::this_thread::sleep_for(1ms);
    ++runs;
    return {};
  }

  std::atomic<bool> held = false;
  std::atomic<bool> entered = false;
  std::atomic<int> runs = 0;
  std::atomic<int> cancels = 0;
};

TEST(TaskStateMachine, EachEventLeadsWhereTheTableSaysOrNowhere) {
  const struct {
    const char* from;
    const char* event;
    const char* to;      // null: the event does not apply in `from`
    const char* action;
  } cases[] = {
      {"CREATED", "EVENT_RUN", "RUNNING", "ACTION_RUN"},
      {"RUNNING", "EVENT_PAUSE", "SLEEPING", "ACTION_PAUSE"},
      {"SLEEPING", "EVENT_CARRY_ON", "RUNNING", "ACTION_CARRY_ON"},
      {"RUNNING", "EVENT_TIMEOUT", "TIMEOUT", "ACTION_TIMEOUT"},
      {"RUNNING", "EVENT_RETURN_NONZERO", "FAILED", "ACTION_RETURN_NONZERO"},
      {"RUNNING", "EVENT_RETURN_ZERO", "SUCCEEDED", "ACTION_RETURN_ZERO"},
      {"RUNNING", "EVENT_CANCEL", "CANCELED", "ACTION_CANCEL"},
      {"CREATED", "EVENT_CANCEL", "CANCELED", "ACTION_CANCEL"},
      // A command's end or time-out that comes after a cancel, and a second run, change nothing.
      {"CANCELED", "EVENT_RETURN_ZERO", nullptr, nullptr},
      {"CANCELED", "EVENT_TIMEOUT", nullptr, nullptr},
      {"SUCCEEDED", "EVENT_CANCEL", nullptr, nullptr},
      {"RUNNING", "EVENT_RUN", nullptr, nullptr},
      {"CREATED", "EVENT_RETURN_ZERO", nullptr, nullptr},
      {"SLEEPING", "EVENT_CANCEL", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " in " + c.from);
    const TaskTransition* row = FindTaskTransition(c.from, c.event);
    if (c.to == nullptr) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->to, c.to);
    EXPECT_EQ(row->action, c.action);
  }
}

TEST(TaskStateMachine, ARowAppliesOnlyWhileTheStateIsStillTheOneItStartsFrom) {
  // Another task changed the state after the listener took its event (a cancel of a cron task
  // writes "CANCELED" directly): the row's action is not run and its target is not taken.
  auto store = TaskStore::Create(AssistantWorkers(), clock, threads, launcher, *cron::FindZone("UTC"));
  const struct {
    const char* now;
    const char* action;
    const char* from;
    const char* to;
  } cases[] = {
      {"CANCELED", "ACTION_RUN", "CREATED", "RUNNING"},
      {"CANCELED", "ACTION_RETURN_ZERO", "RUNNING", "SUCCEEDED"},
      {"CANCELED", "ACTION_TIMEOUT", "RUNNING", "TIMEOUT"},
      {"SUCCEEDED", "ACTION_CANCEL", "RUNNING", "CANCELED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " in " + c.now);
    TaskPulled record;
    record.InvocationID = "moved-on";
    auto command = std::make_shared<GatedCommand>();
    auto exec = std::make_shared<TaskExecEntity>(std::make_shared<const TaskPulled>(record), command);
    exec->updateStates(store->Lock(), c.now);
    TaskEventProcessor processor(*store);
    EXPECT_FALSE(processor.Action(c.action, c.from, c.to, exec.get()));
    EXPECT_EQ(command->runs, 0);
    EXPECT_EQ(command->cancels, 0);
    EXPECT_EQ(exec->State(store->Lock()), c.now);
  }
}

TEST(TaskCronCancel, ACancelWhileTheCommandStartsEndsItAtOnce) {
  auto workers = AssistantWorkers();
  auto store = TaskStore::Create(workers, clock, threads, launcher, *cron::FindZone("UTC"));
  TaskPulled record;
  record.InvocationID = "cron-starting";
  record.Command = "RUN_SHELL";
  record.Cron = "@every 1h";
  record.Timeout = 3600;
  auto pulled = std::make_shared<const TaskPulled>(record);
  auto task = std::make_shared<Task>(pulled);
  auto command = std::make_shared<GatedCommand>();
  command->held = true;
  auto exec = std::make_shared<TaskExecEntity>(pulled, command);
  task->pushTaskExec(store->Lock(), exec);
  std::atomic<bool> left = false;
  std::jthread listener([&](std::stop_token stop) {
    RunAndListen(*store, *exec, stop);
    left = true;
  });

  // The listener took "CREATED" and is starting the command when the cancel comes.
  ASSERT_TRUE(WaitFor([&] { return command->entered.load(); }, 30s));
  store->sendCancelEvent(*task);
  EXPECT_EQ(exec->State(store->Lock()), "CANCELED");
  command->held = false;

  ASSERT_TRUE(WaitFor([&] { return left.load(); }, 30s)) << "the listener waits for a command that nobody ends";
  EXPECT_EQ(command->runs, 1);
  EXPECT_EQ(command->cancels, 1);  // the command that started too late was ended at once
  TaskLock lock = store->Lock();
  EXPECT_EQ(exec->State(lock), "CANCELED");
  EXPECT_EQ(task->getTaskState(lock), "CANCELED");
}

TEST(TaskRunShellCancel, EndsARunningCommandButFailsOnceTheCommandHasEnded) {
  // The command lines are bash's on Linux and cmd.exe's on Windows.
  const bool windows = platform::OsName() == "windows";
  const auto line = [&](const std::string& bash, const std::string& cmd) { return windows ? cmd : bash; };
  auto workers = AssistantWorkers();
  // The completion tasks end before the test does, also when an assertion ends it early: one
  // still running at exit would log through loggers that are already destroyed.
  struct StopWorkers {
    std::shared_ptr<runtime::TaskGroup> group;
    ~StopWorkers() { (void)group->StopAndWait(std::chrono::seconds(30)); }
  } stop_workers{workers};
  const auto shell = [&](const std::string& command_line) {
    TaskPulled record;
    record.InvocationID = "shell-" + command_line;
    record.Command = "RUN_SHELL";
    record.CmdMeta.WorkPath = std::filesystem::temp_directory_path().string();
    record.CmdMeta.Command = command_line;
    return std::make_shared<TaskRunShell>(std::make_shared<const TaskPulled>(record), workers, launcher);
  };
  const auto completion = [](Mailbox& mailbox) -> std::optional<Completion> {
    auto message = mailbox.Receive(clock, {}, clock.Now() + 30s);
    if (!message || !std::holds_alternative<Completion>(*message)) return std::nullopt;
    return std::get<Completion>(*message);
  };

  const std::string sleep = line("sleep 30", "ping -n 30 127.0.0.12 >nul");
  // Not started: nothing to end.
  EXPECT_TRUE(shell(sleep)->Cancel());

  auto sleeper = shell(sleep);
  auto sleeper_mailbox = std::make_shared<Mailbox>();
  ASSERT_TRUE(sleeper->Run(sleeper_mailbox));
  EXPECT_TRUE(sleeper->Cancel());
  const auto killed = completion(*sleeper_mailbox);
  ASSERT_TRUE(killed);
  EXPECT_NE(killed->exit_code, 0);

  auto quick = shell(line("printf done", "<nul set /p =done"));
  auto quick_mailbox = std::make_shared<Mailbox>();
  ASSERT_TRUE(quick->Run(quick_mailbox));
  const auto ended = completion(*quick_mailbox);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0);
  EXPECT_EQ(ended->output, R"({"exit_code":0,"std_out":"done","std_err":""})");
  // Its exit code is out: a late time-out or cancel must not turn it into another outcome.
  EXPECT_FALSE(quick->Cancel());

  // Ended, while a background job still holds its output open: the exit code is not out yet,
  // but the end is known, so a cancel is already too late.
  const TempDir dir;
  const std::string pid_file = (dir.Fs() / "pid").string();
  // cmd.exe cannot name its own pid: on Windows the shell and its background job are found by
  // their command lines (the job's ping waits on an address of its own).
  auto held = shell(line("echo $$ > " + pid_file + "; sleep 30 & exit 3",
                         "start /b cmd /d /c \"ping -n 30 127.0.0.13 >nul\"& exit /b 3"));
  auto held_mailbox = std::make_shared<Mailbox>();
  ASSERT_TRUE(held->Run(held_mailbox));
  auto processes = platform::NewProcesses(threads);
  const auto running = [&](const std::string& part) {
    auto lines = processes->CommandLines(30s);
    std::vector<platform::Pid> pids;
    if (!lines) return pids;
    for (const auto& e : *lines) {
      if (e.command_line && e.command_line->find(part) != std::string::npos) pids.push_back(e.pid);
    }
    return pids;
  };
  int pid = 0;
  if (windows) {
    ASSERT_TRUE(WaitFor([&] { return !running("cmd /d /c \"ping -n 30 127.0.0.13").empty(); }, 30s));
    ASSERT_TRUE(WaitFor([&] { return running("start /b cmd /d /c \"ping -n 30 127.0.0.13").empty(); }, 30s));
  } else {
    ASSERT_TRUE(WaitFor([&] { return (pid = std::atoi(dir.Read("pid").c_str())) > 0; }, 30s));
    ASSERT_TRUE(WaitFor([&] { return Ended(pid); }, 30s));
  }
  EXPECT_FALSE(held->Cancel());
  const auto held_end = completion(*held_mailbox);
  ASSERT_TRUE(held_end);
  EXPECT_EQ(held_end->exit_code, 3);
  if (windows) {
    // The background job and the ping it waits for (which may be starting at that moment).
    EXPECT_FALSE(running("127.0.0.13").empty());
    EXPECT_TRUE(WaitFor([&] {
      const auto left = running("127.0.0.13");
      for (const auto p : left) (void)processes->Kill(p);
      return left.empty();
    }, 60s));
  } else {
    // The background job, still in the command's process group.
    EXPECT_EQ(std::system(("/bin/bash -c 'kill -KILL -- -" + std::to_string(pid) + "'").c_str()), 0);
  }

  EXPECT_TRUE(workers->StopAndWait(30s));
}

// The store hands its launcher to the shell commands it makes; a start that the launcher refuses
// is reported at once as exit code -1 with the reason, and logged.
TEST(TaskRunShellStart, ARefusedStartIsReportedAsNotStarted) {
  LogCapture logs;
  agent::testing::TestLauncher refusing;
  refusing.Refuse(platform::Error{EAGAIN, "fork: resource temporarily unavailable"});
  auto workers = AssistantWorkers();
  auto store = TaskStore::Create(workers, clock, threads, refusing, *cron::FindZone("UTC"),
                                 [] { return std::vector<std::pair<std::string, std::string>>{{"K", "V"}}; });
  TaskPulled record;
  record.InvocationID = "refused-1";
  record.Command = "RUN_SHELL";
  record.CmdMeta.WorkPath = std::filesystem::temp_directory_path().string();
  record.CmdMeta.Command = "echo never";
  auto command = store->InstantiateTaskInterface(std::make_shared<const TaskPulled>(record));
  ASSERT_NE(command, nullptr);
  auto mailbox = std::make_shared<Mailbox>();
  ASSERT_TRUE(command->Run(mailbox));

  auto message = mailbox->Receive(clock, {}, clock.Now() + 30s);
  ASSERT_TRUE(message && std::holds_alternative<Completion>(*message));
  const auto& completion = std::get<Completion>(*message);
  EXPECT_EQ(completion.exit_code, -1);
  EXPECT_EQ(completion.output, R"({"exit_code":-1,"std_out":"","std_err":"Start command failed: fork: resource )"
                               R"(temporarily unavailable"})");
  EXPECT_TRUE(logs.Contains(spdlog::level::err, "[InvocationID-refused-1] Exec run of \"echo never\" failed and "
                                                "error is: fork: resource temporarily unavailable"))
      << logs.Dump();

  const auto launches = refusing.Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].argv, platform::ShellCommand("echo never").argv);
  EXPECT_EQ(launches[0].working_dir, record.CmdMeta.WorkPath);
  EXPECT_EQ(launches[0].env, (std::vector<std::pair<std::string, std::string>>{{"K", "V"}}));
  EXPECT_EQ(launches[0].output_limit, kOutputLimit);
  // Nothing was started, so nothing is left to end.
  EXPECT_TRUE(command->Cancel());
  EXPECT_TRUE(workers->StopAndWait(30s));
}

}  // namespace
}  // namespace agent::assistant::task
