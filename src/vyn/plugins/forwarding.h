#pragma once

#include <stop_token>

#include "runtime/channel.h"
#include "vyn/plugins/kinds.h"
#include "vyn/plugins/plugin_deps.h"
#include "vyn/service/service.h"

namespace agent::vyn::plugins {

// Each send task is the only reader of its queue and posts one result at a time, one post per
// result, until a stop is requested. A failed post is logged and its result lost.

// Default results go to "/metric-data" as metric series with the TTL of aggregated posts.
void SendPluginTask(std::stop_token stop, runtime::Channel<DefaultKind::Item>& chPluginData, const PluginDeps& deps);

// Custom monitor results are re-encoded (keys the records lack are gone) and posted to
// "/metric-data".
void SendCustomMonitorPluginTask(std::stop_token stop, runtime::Channel<CustomMonitorKind::Item>& chCustomMonitorData,
                                 const PluginDeps& deps);

// Event lists are re-encoded and posted to "/events".
void SendEventPluginTask(std::stop_token stop, runtime::Channel<EventKind::Item>& chEventData, const PluginDeps& deps);

// The plugin tasks of the monitoring service (configuration load, the three collect tasks and
// the three send tasks), for the service's start order.
service::ServiceExtensions PluginExtensions(const PluginDeps& deps);

}  // namespace agent::vyn::plugins
