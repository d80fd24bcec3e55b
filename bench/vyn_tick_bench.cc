#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/http/transport.h"
#include "core/http/utils.h"
#include "core/json/json.h"
#include "platform/processes.h"
#include "platform/system_stats.h"
#include "platform/volumes.h"
#include "vyn/aggregate/aggregate.h"
#include "vyn/config/vyn_config.h"
#include "vyn/model/naming.h"
#include "vyn/service/collector_set.h"
#include "vyn/service/schedule.h"

namespace {

namespace vyn = agent::vyn;
namespace core = agent::core;

// Configuration files on loopback in a scratch directory; nothing is ever posted here.
struct Host {
  Host() {
    dir = std::filesystem::temp_directory_path() / ("agent_vyn_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "conf.json") << R"({"InstanceId":"i-1","ProjectId":"p","MetadataEndpoint":"http://127.0.0.1:1"})";
    std::ofstream(dir / "conf_vyn.json") << R"({"Endpoint":"http://127.0.0.1:1"})";
    general = std::make_unique<core::config::ConfigStore>(dir.string(), credentials, agent::runtime::ConfigTimings{});
    general->InitConfig();
    vyn_config = std::make_unique<vyn::config::ConfigStore>(dir.string(), std::chrono::seconds(1));
    vyn_config->InitConfig();
    transport = std::make_unique<core::http::Transport>(*general, credentials, agent::runtime::HttpTimings{});
    collectors = vyn::service::NewCollectorSet(*stats, *processes, *volumes, timings);
    schedule = std::make_unique<vyn::service::MetricSchedule>(vyn::service::ScheduleDeps{
        .general_config = *general,
        .vyn_config = *vyn_config,
        .transport = *transport,
        .processes = *processes,
        .collectors = collectors,
        .timings = timings});
  }
  ~Host() {
    schedule.reset();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  agent::runtime::VynTimings timings;
  std::unique_ptr<agent::platform::SystemStats> stats = agent::platform::NewSystemStats();
  std::unique_ptr<agent::platform::Processes> processes = agent::platform::NewProcesses();
  std::unique_ptr<agent::platform::Volumes> volumes = agent::platform::NewVolumes();
  core::config::CredentialState credentials;
  std::unique_ptr<core::config::ConfigStore> general;
  std::unique_ptr<vyn::config::ConfigStore> vyn_config;
  std::unique_ptr<core::http::Transport> transport;
  std::shared_ptr<vyn::service::CollectorSet> collectors;
  std::unique_ptr<vyn::service::MetricSchedule> schedule;
};

// One counted tick with no enabled processes: the seven collectors on the real /proc, the
// appends to the window buffer and the tick sample. The CPU time column is the figure.
void BM_CollectionTick(benchmark::State& state) {
  Host host;
  auto classes = host.schedule->NewWindow(0);
  int ticks = 0;
  for (auto _ : state) {
    auto sample = host.schedule->CollectTick(core::http::GetCurrTSInMs(), {}, classes);
    benchmark::DoNotOptimize(sample);
    // A real window holds at most six ticks.
    if (++ticks == 6) {
      ticks = 0;
      classes = host.schedule->NewWindow(0);
    }
  }
}
BENCHMARK(BM_CollectionTick)->Unit(benchmark::kMicrosecond);

// The end of a detail window: six host ticks (a second apart) averaged, turned into records and encoded.
void BM_WindowToRecords(benchmark::State& state) {
  Host host;
  // A first tick outside the window gives the CPU and network collectors their previous state.
  auto warm_up = host.schedule->NewWindow(0);
  host.schedule->CollectTick(core::http::GetCurrTSInMs(), {}, warm_up);
  usleep(1050000);
  auto classes = host.schedule->NewWindow(0);
  for (int i = 0; i < 6; ++i) {
    host.schedule->CollectTick(core::http::GetCurrTSInMs(), {}, classes);
    usleep(1050000);  // the network interval counts whole seconds of uptime
  }
  const vyn::model::MetricIdentity identity{.InstanceId = "i-1", .ExternalService = "", .ZubFlag = false};
  const vyn::aggregate::AvgValue avg;
  std::size_t records = 0;
  for (auto _ : state) {
    const auto window = vyn::aggregate::AggregateClasses(classes, avg);
    const auto data = vyn::model::BuildVynMetricData(window, true, identity);
    records = data.size();
    auto body = core::json::Encode(data);
    benchmark::DoNotOptimize(body);
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_WindowToRecords)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
