#include <benchmark/benchmark.h>

#include <string>

#include "core/json/json.h"
#include "vyn/model/metric.h"
#include "vyn/model/naming.h"

namespace {

using agent::vyn::model::BuildVynMetricData;
using agent::vyn::model::GenerateHashID;
using agent::vyn::model::InputMetric;
using agent::vyn::model::Metric;
using agent::vyn::model::MetricIdentity;

// The averaged sample of one minute on a host with two volumes, five enabled processes, two
// specified command lines and one dotted plugin name.
InputMetric TypicalWindow() {
  InputMetric sample{.CollectTime = 1700000040000, .Type = "aggregate"};
  auto add = [&](std::string name, double value, std::string prefix = "", std::string custom = "") {
    sample.Data.push_back(Metric{.MetricName = std::move(name),
                                 .MetricValue = value,
                                 .MetricPrefix = std::move(prefix),
                                 .CustomProcName = std::move(custom)});
  };
  for (const char* name : {"cpu_usage", "cpu_usage_user", "cpu_usage_system", "cpu_usage_idle",
                           "cpu_usage_other", "cpu_usage_nice", "cpu_usage_iowait",
                           "cpu_usage_irq", "cpu_usage_softirq"}) {
    add(name, 12.3456);
  }
  for (const char* name : {"mem_usedPercent", "mem_available", "mem_free", "mem_buffers", "mem_cached"}) {
    add(name, 41.987);
  }
  for (const char* volume : {"C:", "D:"}) {
    add("disk_free", 35.2689, volume);
    add("disk_usedPercent", 64.7311, volume);
  }
  for (const char* name : {"net_bitSent", "net_bitRecv", "net_packetSent", "net_packetRecv",
                           "net_errin", "net_errout", "net_dropin", "net_dropout"}) {
    add(name, 1024.5);
  }
  for (const char* name : {"load_average1", "load_average5", "load_average15"}) add(name, 0.42);
  for (const char* name : {"proc_running_count", "proc_sleeping_count", "proc_total_count"}) add(name, 120);
  for (int pid = 1000; pid < 1005; ++pid) {
    const std::string hash = GenerateHashID("worker.exe", pid);
    add("proc_cpu", 3.14159, hash);
    add("proc_mem", 1.5, hash);
    add("proc_file", 42, hash);
  }
  add("proc_specified_count", 2, GenerateHashID("java -jar a.jar", 0), "java -jar a.jar");
  add("proc_specified_count", 1, GenerateHashID("nginx: worker", 0), "nginx: worker");
  add("my.plugin.metric", 7.777);
  return sample;
}

const MetricIdentity kIdentity{.InstanceId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                               .ExternalService = "",
                               .ZubFlag = false};

void BM_BuildVynMetricData(benchmark::State& state) {
  const InputMetric sample = TypicalWindow();
  for (auto _ : state) {
    auto records = BuildVynMetricData(sample, true, kIdentity);
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sample.Data.size()));
}
BENCHMARK(BM_BuildVynMetricData);

void BM_BuildAndEncodeVynMetricData(benchmark::State& state) {
  const InputMetric sample = TypicalWindow();
  for (auto _ : state) {
    std::string body = agent::core::json::Encode(BuildVynMetricData(sample, true, kIdentity));
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sample.Data.size()));
}
BENCHMARK(BM_BuildAndEncodeVynMetricData);

}  // namespace

BENCHMARK_MAIN();
