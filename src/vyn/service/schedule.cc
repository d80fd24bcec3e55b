#include "vyn/service/schedule.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/json/json.h"
#include "core/logs/loggers.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "runtime/ticker.h"
#include "vyn/report/report.h"

namespace agent::vyn::service {
namespace {

constexpr int kDetailSendCount = 6;

std::string SampleText(const model::InputMetric& sample) {
  return fmt::format("{{CollectTime:{} Type:{} Data:{}}}", sample.CollectTime, sample.Type,
                     core::json::Encode(sample.Data));
}

}  // namespace

std::optional<std::string> BuildURL(const config::ConfigStore& vyn_config, core::config::ConfigStore& general_config,
                                    std::string_view path) {
  const std::string endpoint = vyn_config.Endpoint();
  if (endpoint.empty()) return std::nullopt;
  return endpoint + "/V1.0/" + general_config.GetConfig()->ProjectId + std::string(path);
}

void LogNotSent(std::string_view path) {
  core::logs::Vyn().debug("Nothing is posted to {}: the monitoring endpoint is not set", path);
}

MetricSchedule::MetricSchedule(ScheduleDeps deps) : deps_(std::move(deps)), tasks_(deps_.threads) {}

MetricSchedule::~MetricSchedule() = default;

std::optional<std::string> MetricSchedule::BuildURL(std::string_view path) {
  return service::BuildURL(deps_.vyn_config, deps_.general_config, path);
}

aggregate::MetricClasses MetricSchedule::NewWindow(std::size_t processes) const {
  return aggregate::MetricClasses(deps_.collectors->system.size() + processes);
}

void MetricSchedule::StartMetricCollectTask(std::stop_token stop) {
  auto& log = core::logs::Vyn();
  if (!runtime::SleepFor(deps_.clock, stop, deps_.timings.start_delay)) return;

  // Period and window size are fixed at start; whether ticks are posted as detail data is
  // decided anew on every tick.
  const bool detail = deps_.general_config.GetConfig()->DetailMonitorEnable;
  auto period = deps_.timings.tick;
  int send_count = 1;
  if (detail) {
    log.info("Detail data monitor is enabled.");
    period = deps_.timings.detail_tick;
    send_count = kDetailSendCount;
  }
  runtime::Ticker ticker(deps_.clock, period);

  auto config = deps_.vyn_config.GetConfig(stop);
  if (!config) return;
  std::vector<config::HbProcess> window_processes = config->EnableProcessList;
  auto classes = NewWindow(window_processes.size());
  int counted = 0;
  int64_t last_tick = 0;

  while (ticker.Wait(stop)) {
    config = deps_.vyn_config.GetConfig(stop);
    if (!config || !config->Enable) continue;

    const int64_t now = runtime::UnixMilliseconds(deps_.clock.WallNow());
    last_tick = now;
    auto tick_sample = CollectTick(now, window_processes, classes);
    if (log.should_log(spdlog::level::debug)) log.debug("origin data is: {}", SampleText(*tick_sample));

    if (deps_.general_config.GetConfig()->DetailMonitorEnable) {
      log.debug("Begin to send detail metric data.");
      PostDetail(std::move(tick_sample));
    }

    if (++counted < send_count) continue;

    // The window is full: the next one starts with the enabled list in force now.
    counted = 0;
    if (auto current = deps_.vyn_config.GetConfig(stop)) window_processes = current->EnableProcessList;
    AppendSpecifiedClasses(last_tick, classes);
    tasks_.Go("aggregateMetric", [this, window = std::move(classes)] { aggregateMetric(window); });
    classes = NewWindow(window_processes.size());
  }
}

model::InputMetricPtr MetricSchedule::CollectTick(int64_t now, const std::vector<config::HbProcess>& window_processes,
                                                 aggregate::MetricClasses& classes) {
  std::vector<model::Metric> tick_list;
  for (std::size_t i = 0; i < deps_.collectors->system.size(); ++i) {
    const auto& collect = deps_.collectors->system[i];
    model::InputMetricPtr sample = collect ? collect(now) : nullptr;
    if (sample) tick_list.insert(tick_list.end(), sample->Data.begin(), sample->Data.end());
    classes[i].push_back(std::move(sample));
  }
  if (!window_processes.empty()) CollectProcesses(window_processes, now, tick_list, classes);
  return std::make_shared<const model::InputMetric>(
      model::InputMetric{.CollectTime = now, .Type = "", .Data = std::move(tick_list)});
}

void MetricSchedule::CollectProcesses(const std::vector<config::HbProcess>& window_processes, int64_t now,
                                      std::vector<model::Metric>& tick_list, aggregate::MetricClasses& classes) {
  const std::size_t first_class = deps_.collectors->system.size();
  std::mutex append_mutex;  // guards tick_list and classes while the per-process tasks run
  {
    runtime::TaskGroup workers(deps_.threads, runtime::TaskGroup::AtEnd::kWait);
    for (std::size_t j = 0; j < window_processes.size(); ++j) {
      workers.Go("process metrics", [&, j] {
        runtime::RunGuarded("process metrics", [&] {
          const config::HbProcess& process = window_processes[j];
          auto exists = deps_.processes.Exists(process.Pid);
          if (!exists || !*exists || !deps_.collectors->process) return;

          auto slot = std::make_shared<runtime::Channel<model::InputMetricPtr>>(1);
          const bool started = tasks_.Go("process collect", [collectors = deps_.collectors, slot, process, now] {
            slot->TrySend(collectors->process(process, now));
          });
          if (!started) return;  // no sample for this process on this tick
          auto result = slot->ReceiveFor(deps_.clock, deps_.timings.collector_limit);
          if (!result) {
            core::logs::Vyn().error("collect processes metrics timeout(PID:{})", process.Pid);
            return;
          }
          std::lock_guard lock(append_mutex);
          if (*result) tick_list.insert(tick_list.end(), (*result)->Data.begin(), (*result)->Data.end());
          classes[first_class + j].push_back(std::move(*result));
        });
      });
    }
  }  // waits for every per-process task; inner collections that timed out run on and are dropped;
     // a process whose thread was refused gives no sample this tick
}

void MetricSchedule::AppendSpecifiedClasses(int64_t last_tick, aggregate::MetricClasses& classes) {
  auto config = deps_.vyn_config.GetConfig();
  if (!config) return;
  const auto& command_lines = config->SpecifiedProcList;
  core::logs::Vyn().debug("process cmdline are [{}]", fmt::join(command_lines, " "));
  if (command_lines.empty() || !deps_.collectors->specified) return;
  auto sample = deps_.collectors->specified(command_lines, last_tick);
  if (!sample) return;
  for (const auto& metric : sample->Data) {
    classes.push_back({std::make_shared<const model::InputMetric>(
        model::InputMetric{.CollectTime = last_tick, .Type = "cmdline", .Data = {metric}})});
  }
}

void MetricSchedule::PostDetail(model::InputMetricPtr sample) {
  tasks_.Go("detail metric post", [this, sample = std::move(sample)] {
    const auto url = BuildURL("/detailed-metric-data");
    if (!url) return LogNotSent("/detailed-metric-data");
    const auto identity = report::IdentityOf(*deps_.general_config.GetConfig());
    report::SendMetricData(deps_.transport, identity, *url, *sample, false);
  });
}

void MetricSchedule::aggregateMetric(const aggregate::MetricClasses& classes) {
  aggregate::AvgValue avg;
  const auto result = aggregate::AggregateClasses(classes, avg);
  auto& log = core::logs::Vyn();
  if (log.should_log(spdlog::level::debug)) log.debug("aggregate data is {}", SampleText(result));
  const auto url = BuildURL("/metric-data");
  if (!url) return LogNotSent("/metric-data");
  const auto identity = report::IdentityOf(*deps_.general_config.GetConfig());
  report::SendMetricData(deps_.transport, identity, *url, result, true);
}

}  // namespace agent::vyn::service
