#include <benchmark/benchmark.h>

#include <unistd.h>

#include "runtime/clock.h"
#include "core/json/json.h"
#include "vyn/aggregate/aggregate.h"
#include "vyn/model/naming.h"
#include "vyn_host.h"

namespace {

namespace vyn = agent::vyn;
namespace core = agent::core;
using agent::bench::Host;

// One counted tick with no enabled processes: the seven collectors on the real /proc, the
// appends to the window buffer and the tick sample. The CPU time column is the figure.
void BM_CollectionTick(benchmark::State& state) {
  Host host;
  auto classes = host.schedule->NewWindow(0);
  int ticks = 0;
  for (auto _ : state) {
    auto sample = host.schedule->CollectTick(agent::runtime::UnixMilliseconds(host.clock.WallNow()), {}, classes);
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
  host.schedule->CollectTick(agent::runtime::UnixMilliseconds(host.clock.WallNow()), {}, warm_up);
  usleep(1050000);
  auto classes = host.schedule->NewWindow(0);
  for (int i = 0; i < 6; ++i) {
    host.schedule->CollectTick(agent::runtime::UnixMilliseconds(host.clock.WallNow()), {}, classes);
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
