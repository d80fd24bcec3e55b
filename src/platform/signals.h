#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace agent::platform {

// The system's numbers of the signals the agent's handler table names: quit (reported by the
// command word "stop"), terminate (the "upgrading" report), kill (registered for the "stopped"
// report) and the user stop, which ends the agent without a report and is what a second agent
// sends the first. Windows delivers none of them; there they are the numbers senders use for
// them elsewhere (3, 15, 9, 20).
extern const int kQuitSignal;
extern const int kTerminateSignal;
extern const int kKillSignal;
extern const int kUserStopSignal;

// The asynchronous signals the agent takes through SignalSource: every signal the process can
// catch except SIGKILL and SIGSTOP (which cannot be caught) and the synchronous ones raised
// by a faulting thread (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) and SIGABRT, which
// keep their default action so that a crash still ends the process with a core dump. SIGCHLD
// is left out as well: it only reports a child's end, which ChildProcess learns by itself,
// and its default action is to ignore it.
std::vector<int> AsyncSignals();

// Blocks AsyncSignals() in the calling thread. Called before the first thread starts, every
// thread inherits the mask and the signals wait for SignalSource instead of running their
// default actions.
Result<void> BlockAsyncSignals();

// The system's description of a signal number, e.g. "Terminated" for 15; empty for a number
// the system does not describe.
std::string SignalDescription(int signal);

// Keeps the user-stop signal (SIGTSTP) pending from now on instead of letting its default
// action suspend the process, so that a stop request that arrives while the agent starts up
// ends it once the signal task runs. Called before the first thread starts.
Result<void> HoldUserStop();

// Takes pending signals of AsyncSignals() one at a time. Works only while they are blocked in
// every thread.
class SignalSource {
 public:
  // The next signal, or absent when `timeout` passes without one.
  std::optional<int> Next(Duration timeout);
};

}  // namespace agent::platform
