#include "vyn/service/service.h"

#include <string>
#include <utility>

#include "core/logs/loggers.h"
#include "vyn/config/settings.h"
#include "vyn/report/report.h"

namespace agent::vyn::service {
namespace {

constexpr std::size_t kProcessInfoCapacity = 10;
constexpr std::size_t kPluginCapacity = 100;

}  // namespace

Service::Service(ServiceDeps deps)
    : deps_(std::move(deps)),
      schedule_(ScheduleDeps{.general_config = deps_.general_config,
                             .vyn_config = deps_.vyn_config,
                             .transport = deps_.transport,
                             .processes = deps_.processes,
                             .collectors = deps_.collectors,
                             .clock = deps_.clock,
                             .threads = deps_.threads,
                             .timings = deps_.timings}) {}

Service::~Service() {
  init_stop_.request_stop();
  std::vector<runtime::Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.RequestStop();
  tasks.clear();  // joins
}

template <typename T>
runtime::Channel<T>& Service::GetQueue(std::unique_ptr<runtime::Channel<T>>& queue, std::size_t capacity) {
  std::lock_guard lock(mutex_);
  if (!queue) queue = std::make_unique<runtime::Channel<T>>(capacity);
  return *queue;
}

runtime::Channel<model::ChProcessList>& Service::getchProcessInfo() {
  return GetQueue(chProcessInfo_, kProcessInfoCapacity);
}
runtime::Channel<model::InputMetricPtr>& Service::getchPluginData() { return GetQueue(chPluginData_, kPluginCapacity); }
runtime::Channel<model::VynMetricDataArr>& Service::getchCustomMonitorData() {
  return GetQueue(chCustomMonitorData_, kPluginCapacity);
}
runtime::Channel<model::VynEventDataArr>& Service::getchEventData() { return GetQueue(chEventData_, kPluginCapacity); }

void Service::StartTask(std::string_view name, std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mutex_);
  tasks_.emplace_back(deps_.threads, name, std::move(body));
}

void Service::Init() {
  const auto stop = init_stop_.get_token();
  deps_.vyn_config.InitConfig(stop);
  if (deps_.extensions.LoadPluginConfig) deps_.extensions.LoadPluginConfig(stop);
  getchProcessInfo();
  getchPluginData();
}

void Service::Start() {
  auto& ext = deps_.extensions;
  StartTask("updateConfig", [this](std::stop_token st) {
    config::updateConfig(st, deps_.channels.chVynConfigChan, deps_.vyn_config, deps_.processes, getchProcessInfo());
  });
  StartTask("StartMetricCollectTask", [this](std::stop_token st) { schedule_.StartMetricCollectTask(st); });
  if (ext.StartProcessInfoCollectTask) {
    StartTask("StartProcessInfoCollectTask", [this, f = ext.StartProcessInfoCollectTask](std::stop_token st) {
      f(st, getchProcessInfo());
    });
  }
  StartTask("SendProcessInfoTask", [this](std::stop_token st) {
    SendProcessInfoTask(st, getchProcessInfo(), deps_.transport, deps_.general_config, deps_.vyn_config);
  });

  const auto start = [this](std::string_view name, const auto& f, auto& queue) {
    if (!f) return;
    StartTask(name, [f, &queue](std::stop_token st) { f(st, queue); });
  };
  start("CollectPluginTask", ext.CollectPluginTask, getchPluginData());
  start("SendPluginTask", ext.SendPluginTask, getchPluginData());
  start("CollectCustomMonitorPluginTask", ext.CollectCustomMonitorPluginTask, getchCustomMonitorData());
  start("SendCustomMonitorPluginTask", ext.SendCustomMonitorPluginTask, getchCustomMonitorData());
  start("CollectEventPluginTask", ext.CollectEventPluginTask, getchEventData());
  start("SendEventPluginTask", ext.SendEventPluginTask, getchEventData());
}

void SendProcessInfoTask(std::stop_token stop, runtime::Channel<model::ChProcessList>& chProcessInfo,
                         core::http::HttpTransport& transport, core::config::ConfigStore& general_config,
                         const config::ConfigStore& vyn_config) {
  while (auto list = chProcessInfo.Receive(stop)) {
    const auto url = BuildURL(vyn_config, general_config, "/process-info");
    if (!url) {
      LogNotSent("/process-info");
      continue;
    }
    const std::string instance_id = general_config.GetConfig()->InstanceId;
    report::SendProcessInfo(transport, instance_id, *url, *list);
  }
}

}  // namespace agent::vyn::service
