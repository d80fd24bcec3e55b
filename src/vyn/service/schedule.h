#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config_store.h"
#include "core/http/transport.h"
#include "platform/processes.h"
#include "runtime/clock.h"
#include "runtime/task_group.h"
#include "runtime/timings.h"
#include "vyn/aggregate/aggregate.h"
#include "vyn/config/vyn_config.h"
#include "vyn/service/collector_set.h"

namespace agent::vyn::service {

// Endpoint of the monitoring configuration, "/V1.0/", the project identifier, then `path`; no
// separator is added or removed. Nothing while the endpoint is empty: then no post is made (the
// configuration load says why, once per load).
std::optional<std::string> BuildURL(const config::ConfigStore& vyn_config, core::config::ConfigStore& general_config,
                                    std::string_view path);

// The debug line of a post that was not made for want of an endpoint.
void LogNotSent(std::string_view path);

struct ScheduleDeps {
  core::config::ConfigStore& general_config;
  config::ConfigStore& vyn_config;
  core::http::HttpTransport& transport;
  platform::Processes& processes;
  std::shared_ptr<CollectorSet> collectors;
  runtime::Clock& clock;
  runtime::Threads& threads;  // starts the posts, aggregations and process collections
  runtime::VynTimings timings;
};

// The clock of metric monitoring: collects on every tick, posts each tick as detail data when
// detail monitoring is on, and hands every full window to an aggregation task that posts the
// averages.
class MetricSchedule {
 public:
  explicit MetricSchedule(ScheduleDeps deps);
  // Waits for the posts and late process collections still running.
  ~MetricSchedule();

  MetricSchedule(const MetricSchedule&) = delete;
  MetricSchedule& operator=(const MetricSchedule&) = delete;

  // Runs until a stop is requested (production never requests one).
  void StartMetricCollectTask(std::stop_token stop);

  // Averages one window and posts it to "/metric-data"; runs on its own task.
  // Name kept as the design documents have it; also the name of the task that runs it.
  void aggregateMetric(const aggregate::MetricClasses& classes);

  std::optional<std::string> BuildURL(std::string_view path);

  // One counted tick: calls every collector with `now`, collects `window_processes` (the enabled
  // list of the window) and appends each result to its class. Returns the tick sample (all
  // metrics of the tick, no type).
  model::InputMetricPtr CollectTick(int64_t now, const std::vector<config::HbProcess>& window_processes,
                                    aggregate::MetricClasses& classes);

  // A window buffer for the collectors and `processes` enabled processes.
  aggregate::MetricClasses NewWindow(std::size_t processes) const;

  // Appends one "cmdline" class per specified-process metric, collected at `last_tick`.
  void AppendSpecifiedClasses(int64_t last_tick, aggregate::MetricClasses& classes);

 private:
  // Collects every enabled process of the window at once, each within the collection limit, and
  // appends their samples to the tick list and to their classes (7 + j).
  void CollectProcesses(const std::vector<config::HbProcess>& window_processes, int64_t now,
                        std::vector<model::Metric>& tick_list, aggregate::MetricClasses& classes);
  void PostDetail(model::InputMetricPtr sample);

  ScheduleDeps deps_;
  runtime::TaskGroup tasks_;  // last member: waited for before anything else goes
};

}  // namespace agent::vyn::service
