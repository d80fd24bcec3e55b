#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/check/agent_log.h"
#include "app/check/report.h"
#include "assistant/config/assistant_config.h"
#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "vyn/config/plugin_config.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "vyn/config/vyn_config.h"

namespace agent::app::check {

// An agent folder as the agent's own readers see it. `dir` uses forward slashes, like the
// agent's program directory.
struct AgentFolder {
  std::string dir;
  std::string native_dir;  // the same in the system's own form: lock and record files
};

// What the configuration checks loaded, for the checks that follow.
struct LoadedConfig {
  std::shared_ptr<const core::config::GeneralConfig> general;  // null when conf.json cannot be read
  std::shared_ptr<const vyn::config::VYNConfig> vyn;            // null when conf_vyn.json cannot be read
  // The assistant's endpoint as the agent would load it: the file's, or the monitoring one when the
  // file cannot be read; absent when neither is known.
  std::optional<std::string> assistant_endpoint;
  std::shared_ptr<const vyn::config::PluginConfig> plugins;  // corrected as the agent corrects it
  std::vector<std::string> log_files;                        // absolute names of the log files
};

// Each configuration file: present, readable, read by the agent's own reader, every correction
// the agent makes and every warning it logs, unknown keys that look like misspelt known ones.
// `clock`: what the configuration stores read and wait on; `files`: what the files are read
// through.
LoadedConfig CheckConfigFiles(const AgentFolder& folder, runtime::Clock& clock, runtime::Files& files, AgentLog& log,
                              Report& report);

}  // namespace agent::app::check
