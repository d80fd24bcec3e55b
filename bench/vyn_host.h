#pragma once

// The monitoring service's collection schedule over the real /proc, with its configuration files
// on loopback in a scratch directory; nothing is ever posted. Shared by the benchmarks that time
// collection ticks.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/http/transport.h"
#include "platform/processes.h"
#include "platform/system_stats.h"
#include "platform/volumes.h"
#include "vyn/config/vyn_config.h"
#include "vyn/service/collector_set.h"
#include "vyn/service/schedule.h"

namespace agent::bench {

namespace vyn = agent::vyn;
namespace core = agent::core;

struct Host {
  Host() {
    dir = std::filesystem::temp_directory_path() / ("agent_vyn_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "conf.json") << R"({"InstanceId":"i-1","ProjectId":"p","MetadataEndpoint":"http://127.0.0.1:1"})";
    std::ofstream(dir / "conf_vyn.json") << R"({"Endpoint":"http://127.0.0.1:1"})";
    general = std::make_unique<core::config::ConfigStore>(dir.string(), credentials, clock, files,
                                                          agent::runtime::ConfigTimings{});
    general->InitConfig();
    vyn_config = std::make_unique<vyn::config::ConfigStore>(dir.string(), clock, files, std::chrono::seconds(1));
    vyn_config->InitConfig();
    transport = std::make_unique<core::http::Transport>(*general, credentials, clock, agent::runtime::HttpTimings{});
    collectors = vyn::service::NewCollectorSet(*stats, *processes, *volumes, clock, timings);
    schedule = std::make_unique<vyn::service::MetricSchedule>(vyn::service::ScheduleDeps{
        .general_config = *general,
        .vyn_config = *vyn_config,
        .transport = *transport,
        .processes = *processes,
        .collectors = collectors,
        .clock = clock,
        .threads = threads,
        .timings = timings});
  }
  ~Host() {
    schedule.reset();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  agent::runtime::SystemClock clock;
  agent::runtime::SystemThreads threads;
  agent::runtime::SystemFiles files;
  agent::runtime::VynTimings timings;
  std::unique_ptr<agent::platform::SystemStats> stats = agent::platform::NewSystemStats();
  std::unique_ptr<agent::platform::Processes> processes = agent::platform::NewProcesses(threads);
  std::unique_ptr<agent::platform::Volumes> volumes = agent::platform::NewVolumes(threads);
  core::config::CredentialState credentials;
  std::unique_ptr<core::config::ConfigStore> general;
  std::unique_ptr<vyn::config::ConfigStore> vyn_config;
  std::unique_ptr<core::http::Transport> transport;
  std::shared_ptr<vyn::service::CollectorSet> collectors;
  std::unique_ptr<vyn::service::MetricSchedule> schedule;
};

}  // namespace agent::bench
