// One pass over the process table with names and command lines, on the real /proc. Run by
// hand: build/bench_platform (the "processes" counter is the table's size).

#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/processes.h"

namespace {

void BM_ProcessTableScan(benchmark::State& state) {
  agent::runtime::SystemThreads threads;
  auto processes = agent::platform::NewProcesses(threads);
  std::size_t listed = 0;
  for (auto _ : state) {
    auto table = processes->Snapshot();
    auto lines = processes->CommandLines(std::chrono::seconds(3));
    if (!table || !lines) {
      state.SkipWithError("a pass over /proc failed");
      break;
    }
    listed = table->processes.size();
    benchmark::DoNotOptimize(lines);
  }
  state.counters["processes"] = static_cast<double>(listed);
}
BENCHMARK(BM_ProcessTableScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
