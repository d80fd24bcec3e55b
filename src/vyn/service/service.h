#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/config/config_store.h"
#include "core/heartbeat/channels.h"
#include "core/http/transport.h"
#include "core/manager/service.h"
#include "platform/processes.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "runtime/timings.h"
#include "vyn/config/vyn_config.h"
#include "vyn/model/event.h"
#include "vyn/model/metric.h"
#include "vyn/model/process_info.h"
#include "vyn/service/collector_set.h"
#include "vyn/service/schedule.h"

namespace agent::vyn::service {

class Service;

// Tasks of the monitoring service that other parts provide (the top-CPU inventory and the
// plugin collectors and senders). Start runs each one that is set, in its place in the start
// order, with the queue of its kind; one that is not set is simply not started.
struct ServiceExtensions {
  // Puts the inventory of the busiest processes on the queue, periodically.
  std::function<void(std::stop_token, runtime::Channel<model::ChProcessList>&)> StartProcessInfoCollectTask;
  std::function<void(std::stop_token, runtime::Channel<model::InputMetricPtr>&)> CollectPluginTask;
  std::function<void(std::stop_token, runtime::Channel<model::InputMetricPtr>&)> SendPluginTask;
  std::function<void(std::stop_token, runtime::Channel<model::VynMetricDataArr>&)> CollectCustomMonitorPluginTask;
  std::function<void(std::stop_token, runtime::Channel<model::VynMetricDataArr>&)> SendCustomMonitorPluginTask;
  std::function<void(std::stop_token, runtime::Channel<model::VynEventDataArr>&)> CollectEventPluginTask;
  std::function<void(std::stop_token, runtime::Channel<model::VynEventDataArr>&)> SendEventPluginTask;
  // Loads the plugin configuration during Init.
  std::function<void(std::stop_token)> LoadPluginConfig;
};

struct ServiceDeps {
  core::config::ConfigStore& general_config;
  config::ConfigStore& vyn_config;
  core::http::HttpTransport& transport;
  core::heartbeat::Channels& channels;
  platform::Processes& processes;
  std::shared_ptr<CollectorSet> collectors;
  runtime::Clock& clock;
  runtime::Threads& threads;  // starts the service's tasks
  runtime::VynTimings timings;
  ServiceExtensions extensions;
};

// The monitoring service ("vynService"). Init loads conf_vyn.json and creates the queues; Start starts the settings task, the metric
// schedule, the process-info sender and whatever extensions are set, and returns at once.
// Production never stops it; destroying it stops and joins every task it started.
class Service : public core::manager::Service {
 public:
  explicit Service(ServiceDeps deps);
  ~Service() override;

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void Init() override;
  void Start() override;

  // The queues, each created with its capacity on first use.
  // The getters and the queues below keep the queue names of the design documents (chProcessInfo ...).
  runtime::Channel<model::ChProcessList>& getchProcessInfo();
  runtime::Channel<model::InputMetricPtr>& getchPluginData();
  runtime::Channel<model::VynMetricDataArr>& getchCustomMonitorData();
  runtime::Channel<model::VynEventDataArr>& getchEventData();

  MetricSchedule& Schedule() { return schedule_; }

 private:
  template <typename T>
  runtime::Channel<T>& GetQueue(std::unique_ptr<runtime::Channel<T>>& queue, std::size_t capacity);
  void StartTask(std::string_view name, std::function<void(std::stop_token)> body);

  ServiceDeps deps_;
  MetricSchedule schedule_;

  std::mutex mutex_;  // guards the creation of the queues below and tasks_
  std::unique_ptr<runtime::Channel<model::ChProcessList>> chProcessInfo_;
  std::unique_ptr<runtime::Channel<model::InputMetricPtr>> chPluginData_;
  std::unique_ptr<runtime::Channel<model::VynMetricDataArr>> chCustomMonitorData_;
  std::unique_ptr<runtime::Channel<model::VynEventDataArr>> chEventData_;

  std::stop_source init_stop_;  // ends waits inside Init when the service is destroyed
  // Last members: stopped and joined first, while everything they use still exists.
  std::vector<runtime::Task> tasks_;
};

// Posts every list taken from the queue to "/process-info" until a stop is requested.
void SendProcessInfoTask(std::stop_token stop, runtime::Channel<model::ChProcessList>& chProcessInfo,
                         core::http::HttpTransport& transport, core::config::ConfigStore& general_config,
                         const config::ConfigStore& vyn_config);

}  // namespace agent::vyn::service
