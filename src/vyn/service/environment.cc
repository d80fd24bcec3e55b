#include "vyn/service/environment.h"

#include "core/logs/loggers.h"
#include "platform/environment.h"
#include "runtime/ticker.h"

namespace agent::vyn::service {

void initEnvVariables(core::config::ConfigStore& general_config) {
  const auto config = general_config.GetConfig();
  // The environment is shared with every thread and setenv may move it while another thread
  // reads it (time zone look-ups, library settings), so it is written only when the value
  // really changes, which is rare after start-up.
  const auto current = platform::GetEnv(kInstanceIdVariable);
  if (current && config->InstanceId == *current) return;
  if (auto set = platform::SetEnv(kInstanceIdVariable, config->InstanceId); !set) {
    core::logs::Vyn().error("Set environment(VYN_EVN_INSTANCE_ID) variable failed, error is: {}", set.error().message);
  }
}

void updateEnvVariables(std::stop_token stop, core::config::ConfigStore& general_config, runtime::Duration period) {
  runtime::Ticker ticker(period);
  while (ticker.Wait(stop)) initEnvVariables(general_config);
}

}  // namespace agent::vyn::service
