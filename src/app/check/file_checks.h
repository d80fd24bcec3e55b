#pragma once

#include "app/check/agent_log.h"
#include "app/check/config_checks.h"
#include "app/check/report.h"
#include "runtime/clock.h"
#include "runtime/threads.h"

namespace agent::app::check {

// Largest package the agent downloads into .tmp.
inline constexpr std::uint64_t kLargestPackage = 512ull << 20;

// The agent's folder and what the agent keeps in it: .tmp, the log files, the lock and record
// files with their owners and modes; free space for the largest package; a running agent named
// by the lock file; recent fuse ends and whether the next start backs off (the record file read
// through `files`). Read only. `threads` starts the bounded queries.
void CheckFiles(const AgentFolder& folder, const LoadedConfig& loaded, runtime::Clock& clock, runtime::Threads& threads,
                runtime::Files& files,
                AgentLog& log, Report& report);

// Each configured plugin program: present, executable, and not writable by other users (root
// runs it).
void CheckPluginPrograms(const AgentFolder& folder, const LoadedConfig& loaded, Report& report);

}  // namespace agent::app::check
