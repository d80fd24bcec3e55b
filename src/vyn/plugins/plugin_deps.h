#pragma once

#include <string>

#include "core/config/config_store.h"
#include "core/http/transport.h"
#include "runtime/clock.h"
#include "runtime/launcher.h"
#include "runtime/threads.h"
#include "runtime/timings.h"
#include "vyn/config/plugin_config.h"
#include "vyn/config/vyn_config.h"

namespace agent::vyn::plugins {

// What the plugin tasks use; everything referred to outlives the monitoring service.
struct PluginDeps {
  core::config::ConfigStore& general_config;
  config::ConfigStore& vyn_config;
  config::PluginConfigStore& plugin_config;
  core::http::HttpTransport& transport;
  // The agent's directory, where plugins run; empty when it could not be determined.
  std::string work_dir;
  runtime::Clock& clock;
  runtime::Threads& threads;  // starts the plugin runs
  // What the plugins are started through.
  runtime::Launcher& launcher;
  runtime::PluginTimings timings;
};

}  // namespace agent::vyn::plugins
