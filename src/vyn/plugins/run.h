#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/launcher.h"
#include "runtime/timings.h"
#include "vyn/config/plugin_config.h"
#include "vyn/plugins/kinds.h"

namespace agent::vyn::plugins {

// What every run of a plugin shares with the agent.
struct RunEnv {
  // What the plugin is started through.
  runtime::Launcher& launcher;
  // The agent's directory: plugins run there, and a relative plugin path is taken from there.
  // Empty when it is unknown (the agent's current directory is used then).
  std::string work_dir;
  // Given to the plugin as VYN_EVN_INSTANCE_ID.
  std::string instance_id;
  // One second of plugin configuration time.
  runtime::Duration unit = std::chrono::seconds(1);
};

// `count` seconds of plugin configuration time in the agent's clock, held within a few years
// either way so that no deadline computed from it can overflow.
runtime::Duration PluginSeconds(int64_t count, runtime::Duration unit);

// The program a plugin path names: a path the system calls absolute ("/opt/p/x" on Linux;
// C:\p\x.exe or \\server\share\x.exe on Windows) as it stands, a relative one in `work_dir`
// (the agent's directory), so that the existence test and the start look at the same file.
std::string ProgramPath(const std::string& path, const std::string& work_dir);

// Seconds a run may take: MaxTimeoutProcNum x Crontime, saturated.
int64_t TimeoutSeconds(const config::EachPluginConfig& plugin);

// One run of a plugin: starts the program without arguments in the agent's directory with the
// agent's environment, no standard input and standard error discarded, reads its standard
// output to the end and parses it as the kind's JSON. The result is what the kind queues for a
// run that ended with status 0; a run that outlives its time-out is killed (with every process
// in its group) and gives nothing. A stop request kills the plugin and gives nothing. The
// plugin is always reaped before this returns.
template <typename Kind>
std::optional<typename Kind::Item> RunPlugin(const config::EachPluginConfig& plugin, const RunEnv& env,
                                             std::stop_token stop = {});

extern template std::optional<DefaultKind::Item> RunPlugin<DefaultKind>(const config::EachPluginConfig&,
                                                                        const RunEnv&, std::stop_token);
extern template std::optional<CustomMonitorKind::Item> RunPlugin<CustomMonitorKind>(const config::EachPluginConfig&,
                                                                                    const RunEnv&, std::stop_token);
extern template std::optional<EventKind::Item> RunPlugin<EventKind>(const config::EachPluginConfig&, const RunEnv&,
                                                                    std::stop_token);

}  // namespace agent::vyn::plugins
