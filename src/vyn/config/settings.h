#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/processes.h"
#include "runtime/channel.h"
#include "vyn/config/vyn_config.h"
#include "vyn/model/process_info.h"

namespace agent::vyn::config {

// Where a settings text stopped. Every step before it has been applied and stays applied.
enum class SettingsStep {
  kEnable,            // "enable" missing or not a boolean: nothing applied
  kEnableProcesses,   // "enable_processes" missing or not a string: only "enable" applied
  kProcessList,       // the text inside "enable_processes" is not a process list
  kSpecifiedProcs,    // "specified_procs" missing: the enabled list applied, not the specified one
  kSpecifiedList,     // "specified_procs" is not a list of strings
  kDone,              // everything applied
};

// Applies one monitoring settings text from a heartbeat answer, step by step: "enable", then the
// enabled processes (a string holding a JSON array of {"name","pid"}), then "specified_procs" (a
// JSON array). Enabled processes that no longer exist are dropped and handed to
// `report_vanished` as one list of not-running entries, before the enabled list is replaced.
SettingsStep ApplySettings(std::string_view text, ConfigStore& store, platform::Processes& processes,
                           const std::function<void(model::ChProcessList)>& report_vanished);

// The settings task: applies every text received from `chVynConfigChan` until a stop is
// requested. Vanished processes go to `chProcessInfo` (waiting while it is full).
// Name kept as the design documents have it; also the name its task is started and reported under.
void updateConfig(std::stop_token stop, runtime::Channel<std::string>& chVynConfigChan, ConfigStore& store,
                  platform::Processes& processes, runtime::Channel<model::ChProcessList>& chProcessInfo);

}  // namespace agent::vyn::config
