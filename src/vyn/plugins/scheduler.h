#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "runtime/channel.h"
#include "runtime/task_group.h"
#include "vyn/config/plugin_config.h"
#include "vyn/plugins/kinds.h"
#include "vyn/plugins/plugin_deps.h"

namespace agent::vyn::plugins {

// At most this many plugins of each kind run: the first entries of the kind in file order.
inline constexpr std::size_t kMaxPluginsPerKind = 2;

// The clock of one plugin: a run every Crontime seconds, the first one period after the
// scheduler was made. Runs are not serialised: each tick starts a new run while earlier ones
// may still be going, up to the MaxTimeoutProcNum runs that the time-out lets overlap plus the
// new one. A tick that finds more still going (their kills failed, or their queue is stuck)
// is skipped with a warning, so the runs of a plugin stay bounded.
template <typename Kind>
class Scheduler {
 public:
  Scheduler(config::PluginEntry plugin, runtime::Duration unit, runtime::MonotonicTime now);

  runtime::MonotonicTime Due() const { return due_; }
  const config::EachPluginConfig& Plugin() const { return *plugin_; }

  // Starts the run of the tick that is due at `now` in `runs`; its result goes on `queue`.
  void Tick(runtime::MonotonicTime now, runtime::TaskGroup& runs, runtime::Channel<typename Kind::Item>& queue,
            const PluginDeps& deps);

  int64_t RunLimit() const;

 private:
  config::PluginEntry plugin_;
  runtime::MonotonicTime::duration period_;
  runtime::MonotonicTime due_;
  // The runs still going, each holding a slot until it ends (or is never started).
  runtime::InFlight in_flight_;
};

// The schedulers of one kind: when the monitoring switches allow plugins, the first entries of
// the kind are scheduled and run from this task until a stop is requested. The switches are
// read once, here.
template <typename Kind>
void CollectKindTask(std::stop_token stop, runtime::Channel<typename Kind::Item>& queue, const PluginDeps& deps);

inline void CollectPluginTask(std::stop_token stop, runtime::Channel<DefaultKind::Item>& chPluginData,
                              const PluginDeps& deps) {
  CollectKindTask<DefaultKind>(stop, chPluginData, deps);
}
inline void CollectCustomMonitorPluginTask(std::stop_token stop,
                                           runtime::Channel<CustomMonitorKind::Item>& chCustomMonitorData,
                                           const PluginDeps& deps) {
  CollectKindTask<CustomMonitorKind>(stop, chCustomMonitorData, deps);
}
inline void CollectEventPluginTask(std::stop_token stop, runtime::Channel<EventKind::Item>& chEventData,
                                   const PluginDeps& deps) {
  CollectKindTask<EventKind>(stop, chEventData, deps);
}

}  // namespace agent::vyn::plugins
