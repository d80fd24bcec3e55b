#pragma once

#include <stop_token>

#include "core/config/config_store.h"
#include "runtime/timings.h"

namespace agent::vyn::service {

inline constexpr const char* kInstanceIdVariable = "VYN_EVN_INSTANCE_ID";

// Sets VYN_EVN_INSTANCE_ID to the configured instance identifier; plugin programs and shell
// tasks started later inherit it.
void initEnvVariables(core::config::ConfigStore& general_config);

// Calls initEnvVariables every `period` until a stop is requested, so a changed identifier
// reaches later child processes.
void updateEnvVariables(std::stop_token stop, core::config::ConfigStore& general_config, runtime::Duration period);

}  // namespace agent::vyn::service
