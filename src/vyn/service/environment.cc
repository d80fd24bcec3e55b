#include "vyn/service/environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/logs/loggers.h"
#include "runtime/ticker.h"

namespace agent::vyn::service {

void initEnvVariables(core::config::ConfigStore& general_config) {
  const auto config = general_config.GetConfig();
  // The environment is shared with every thread and setenv may move it while another thread
  // reads it (time zone look-ups, library settings), so it is written only when the value
  // really changes, which is rare after start-up.
  const char* current = std::getenv(kInstanceIdVariable);
  if (current != nullptr && config->InstanceId == current) return;
  if (::setenv(kInstanceIdVariable, config->InstanceId.c_str(), 1) != 0) {
    const int err = errno;
    core::logs::Vyn().error("Set environment(VYN_EVN_INSTANCE_ID) variable failed, error is: {}", std::strerror(err));
  }
}

void updateEnvVariables(std::stop_token stop, core::config::ConfigStore& general_config, runtime::Duration period) {
  runtime::Ticker ticker(period);
  while (ticker.Wait(stop)) initEnvVariables(general_config);
}

}  // namespace agent::vyn::service
