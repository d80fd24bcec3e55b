#pragma once

#include <string>

#include "platform/result.h"

// How the agent keeps what it holds (keys, tokens, task output) to itself, and the programs it
// starts within reach.
namespace agent::platform {

// No core file of this process from now on: a crash would write the keys in its memory to disk
// (Linux: the process is made non-dumpable, which also keeps other users' debuggers out). The
// programs it starts are not affected: each exec makes a process dumpable again.
Result<void> ForbidCoreDumps();

// What holds a child process's tree together, so that a time-out or cancel ends all of it, as
// a phrase for the log: a cgroup of its own where one can be made (Linux), else its process
// group with the reason; a job object on Windows. Decided once per process, on first use.
std::string ChildContainment();

}  // namespace agent::platform
