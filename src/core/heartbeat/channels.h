#pragma once

#include <memory>
#include <string>

#include "core/heartbeat/records.h"
#include "runtime/channel.h"

namespace agent::core::heartbeat {

// The queues between the heartbeat tasks and the monitoring service, created during start-up
// before any task runs. A record is never changed after it is sent.
// Queue names kept as the design documents have them.
struct Channels {
  runtime::Channel<std::shared_ptr<const HBEntity>> heartBeatChan{1};
  runtime::Channel<HBServiceData> servicesChData{20};
  runtime::Channel<std::string> chVynConfigChan{20};
};

}  // namespace agent::core::heartbeat
