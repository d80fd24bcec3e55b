#pragma once

#include "app/check/agent_log.h"
#include "app/check/config_checks.h"
#include "app/check/endpoints.h"
#include "app/check/report.h"
#include "runtime/threads.h"
#include "runtime/timings.h"

namespace agent::app::check {

// The three addresses of the configuration; then, when conf.json can be read, the metadata
// service read the way the agent's first configuration load reads it (its two GETs), and one
// signed GET of each usable endpoint's heartbeat path, which the agent only ever POSTs to: it
// shows that the endpoint answers and accepts the signature, and its Date header gives the
// clock's skew. No other request is made. `http` bounds each exchange (the agent's time-outs);
// `files`: what conf.json is read through.
void CheckNetwork(const AgentFolder& folder, const LoadedConfig& loaded, const AddressRules& rules,
                  const runtime::HttpTimings& http, runtime::Clock& clock, runtime::Threads& threads,
                  runtime::Files& files, AgentLog& log,
                  Report& report);

}  // namespace agent::app::check
