#include "vyn/plugins/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/logs/loggers.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "runtime/tick_grid.h"
#include "vyn/plugins/run.h"

namespace agent::vyn::plugins {
template <typename Kind>
Scheduler<Kind>::Scheduler(config::PluginEntry plugin, runtime::Duration unit, runtime::MonotonicTime now)
    : plugin_(std::move(plugin)),
      period_(std::max<runtime::Duration>(PluginSeconds(plugin_->Crontime, unit), std::chrono::milliseconds(1))),
      due_(now + period_),
      in_flight_(RunLimit()) {}

template <typename Kind>
int64_t Scheduler<Kind>::RunLimit() const {
  return std::max<int64_t>(1, plugin_->MaxTimeoutProcNum) + 1;
}

template <typename Kind>
void Scheduler<Kind>::Tick(runtime::MonotonicTime now, runtime::TaskGroup& runs,
                           runtime::Channel<typename Kind::Item>& queue, const PluginDeps& deps) {
  // The next tick stays on the grid; ticks that passed while the loop was held up are dropped.
  due_ = runtime::NextTickAfter(due_ + period_, period_, now);

  auto slot = in_flight_.TryTake();
  if (!slot) {
    core::logs::Vyn().warn("Plugin({}) still has {} runs in progress, skip this run", *plugin_, in_flight_.Held());
    return;
  }
  RunEnv env{.launcher = deps.launcher,
             .work_dir = deps.work_dir,
             .instance_id = deps.general_config.GetConfig()->InstanceId,
             .unit = deps.timings.unit};
  runs.Go("plugin run", std::move(*slot), [plugin = plugin_, env = std::move(env), &queue](std::stop_token stop) {
    // A full queue holds the run (and its slot) until the sender catches up.
    if (auto item = RunPlugin<Kind>(*plugin, env, stop)) queue.Send(std::move(*item), stop);
  });
}

template <typename Kind>
void CollectKindTask(std::stop_token stop, runtime::Channel<typename Kind::Item>& queue, const PluginDeps& deps) {
  auto& log = core::logs::Vyn();
  const KindText& text = Kind::kText;

  const auto vyn = deps.vyn_config.GetConfig(stop);
  if (!vyn || !vyn->Enable || !vyn->EnablePlugin) return;
  const auto list = Kind::List(deps.plugin_config);
  if (list.empty()) {
    if (!text.none_configured.empty()) log.info(fmt::runtime(text.none_configured));
    return;
  }
  std::vector<Scheduler<Kind>> schedulers;
  for (std::size_t i = 0; i < std::min(kMaxPluginsPerKind, list.size()); ++i) {
    log.debug(fmt::runtime(text.scheduled), *list[i]);
    schedulers.emplace_back(list[i], deps.timings.unit, deps.clock.Now());
  }

  // Declared after the schedulers: its end stops and waits for the runs first.
  runtime::TaskGroup runs(deps.threads, runtime::TaskGroup::AtEnd::kStopAndWait);
  for (;;) {
    const auto next = std::min_element(schedulers.begin(), schedulers.end(),
                                       [](const auto& a, const auto& b) { return a.Due() < b.Due(); });
    if (!runtime::SleepFor(deps.clock, stop, next->Due() - deps.clock.Now())) return;
    const auto now = deps.clock.Now();
    for (auto& scheduler : schedulers) {
      if (scheduler.Due() <= now) scheduler.Tick(now, runs, queue, deps);
    }
  }
}

template class Scheduler<DefaultKind>;
template class Scheduler<CustomMonitorKind>;
template class Scheduler<EventKind>;
template void CollectKindTask<DefaultKind>(std::stop_token, runtime::Channel<DefaultKind::Item>&, const PluginDeps&);
template void CollectKindTask<CustomMonitorKind>(std::stop_token, runtime::Channel<CustomMonitorKind::Item>&,
                                                 const PluginDeps&);
template void CollectKindTask<EventKind>(std::stop_token, runtime::Channel<EventKind::Item>&, const PluginDeps&);

}  // namespace agent::vyn::plugins
