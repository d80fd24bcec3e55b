#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/processes.h"
#include "platform/result.h"

namespace agent::platform {

class ChildCalls;  // what one system does for a started child (child_process_calls.h)

struct ChildSpec {
  // argv[0] is the program's path, used as given (no search of PATH).
  std::vector<std::string> argv = {};
  // Empty: the agent's current directory.
  std::string working_dir = {};
  // Set in the child on top of the agent's environment (replacing variables of the same name).
  std::vector<std::pair<std::string, std::string>> env = {};
  // False sends the child's standard error to /dev/null.
  bool capture_stderr = true;
  // Bytes kept of each stream. Output beyond it is still read, so the child never blocks on a
  // full pipe, and dropped, so a child that prints without end cannot exhaust memory.
  std::size_t output_limit = 8192;
  // After the child has ended, how long its pipes are still read. A descendant that keeps a
  // pipe open (a background job) cannot hold the reader longer than this.
  Duration exit_grace = std::chrono::milliseconds(200);
  // Where the system hands a program one command line instead of an argument list (Windows):
  // that line as it stands, for programs that parse it in their own way. Empty: the line is
  // built from argv. Other systems ignore it.
  std::string verbatim_command_line = {};
  // Where the system can give the child a cgroup of its own (Linux with cgroup v2 and the right
  // to create one: see ChildContainment), Kill ends every process in it, also those that left
  // the child's process group or session. False keeps to the process group alone.
  bool contain_in_cgroup = true;
};

// The system's shell running `command_line` as a user would type it, in argv[0]'s syntax:
// "/bin/bash -c <command line>" on Linux; the command interpreter of the system folder,
// "cmd.exe /d /s /c <command line>", on Windows.
ChildSpec ShellCommand(const std::string& command_line);

struct ExitStatus {
  bool exited = false;  // true: ended through exit() with `code`; false: ended by `signal`
  int code = 0;
  int signal = 0;
  bool Success() const { return exited && code == 0; }
};

// "exit status 1", or the signal that ended the process ("signal: killed").
std::string DescribeExit(const ExitStatus& status);

struct ChildResult {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool timed_out = false;  // set by Run when it had to kill the child
};

// A started child process. It runs in a process group of its own (and, where the system allows,
// a cgroup or job object of its own), so Kill ends its descendants as well. Standard input is
// /dev/null; standard output and standard error are pipes that only Wait reads; no other
// descriptor or handle of the agent reaches it. The child is reaped exactly once, by Wait or by
// the destructor.
class ChildProcess {
 public:
  // Start errors (missing program, missing working directory, no pipes) are values.
  static Result<std::unique_ptr<ChildProcess>> Start(const ChildSpec& launch);

  // Starts, waits up to `timeout`, and on time-out kills the group and collects what it wrote.
  static Result<ChildResult> Run(const ChildSpec& launch, Duration timeout);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  Pid pid() const;

  // Reads output until the child has ended and its pipes are closed (or the grace period
  // after its end has passed), then gives the result; absent when `timeout` passes first, in
  // which case Wait may be called again. Only one thread may wait at a time; after the end
  // every call gives the same result.
  std::optional<ChildResult> Wait(Duration timeout);
  ChildResult Wait();

  // Sends SIGKILL to the child's cgroup, or else its process group. Safe from any thread, also while another
  // thread waits. Fails with ESRCH once the child has ended (it is reaped then, if it was not
  // yet), so a kill never claims an end that the child reached by itself.
  Result<void> Kill();

 private:
  struct State;
  friend std::unique_ptr<ChildProcess> AdoptChild(Pid pid, std::unique_ptr<ChildCalls> calls, Duration exit_grace);
  explicit ChildProcess(std::unique_ptr<State> state);
  std::optional<ChildResult> WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline);
  std::unique_ptr<State> state_;
};

}  // namespace agent::platform
