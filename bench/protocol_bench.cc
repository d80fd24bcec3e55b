// Parsing what the endpoints answer on every cycle, and the cost of a log call whose level is
// filtered out. Run by hand: build/bench_protocol.

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <memory>
#include <string>

#include "assistant/task/records.h"
#include "core/heartbeat/records.h"
#include "core/json/json.h"
#include "core/logs/loggers.h"

namespace {

namespace json = agent::core::json;

// The heartbeat answer as the monitoring endpoint gives it: the settings text inside.
constexpr const char* kHeartbeatAnswer =
    R"({"version":"1.2.2","download_url":"","md5":"",)"
    R"("vyn_config":"{\"enable\":true,\"enable_processes\":\"[{\\\"pid\\\":1,\\\"name\\\":\\\"systemd\\\"}]\",\"specified_procs\":[\"/usr/sbin/sshd\"]}"})";

void BM_ParseHeartbeatAnswer(benchmark::State& state) {
  for (auto _ : state) {
    auto answer = json::Decode<agent::core::heartbeat::HBResponse>(kHeartbeatAnswer);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ParseHeartbeatAnswer);

// A pull answer: nothing to do (the usual case), and one shell task.
void BM_ParsePullAnswer(benchmark::State& state) {
  const std::string text =
      state.range(0) == 0
          ? std::string(R"({"tasks":[]})")
          : std::string(R"({"tasks":[{"task_id":"t-1","invocation_id":"i-1","name":"uname","description":"d",)"
                        R"("command":"RUN_SHELL","cmd_meta":{"work_path":"/tmp","command":"uname -a; uptime",)"
                        R"("task_id":"t-1","invocation_id":"i-1"},"cron":"","timeout":60,"type":"SHELL"}]})");
  for (auto _ : state) {
    auto answer = json::Decode<agent::assistant::task::PullTaskRespBody>(text);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ParsePullAnswer)->Arg(0)->Arg(1);

// The agent's loggers at their usual level (info): debug messages are dropped.
void InstallInfoLoggers() {
  auto make = [](const char* name) {
    auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::info);
    return logger;
  };
  agent::core::logs::Install({.common = make("common"), .vyn = make("vyn"), .assistant = make("assistant")});
}

void BM_FilteredDebugLog(benchmark::State& state) {
  InstallInfoLoggers();
  int port = 0;
  for (auto _ : state) {
    agent::core::logs::Vyn().debug("New client had create, CLIENT_POINT: {} , GetClientPort: {}", port, port + 1);
    ++port;
  }
}
BENCHMARK(BM_FilteredDebugLog);

// The same filtered call when its argument is built before the call: what a debug line with an
// encoded record costs unless it is guarded by the level.
void BM_FilteredDebugLogWithEncodedArgument(benchmark::State& state) {
  InstallInfoLoggers();
  const std::vector<agent::assistant::task::TaskPulled> tasks(1);
  for (auto _ : state) {
    agent::core::logs::Assistant().debug("[pullTasksExec] task pulled is: {}", json::Encode(tasks));
  }
}
BENCHMARK(BM_FilteredDebugLogWithEncodedArgument);

}  // namespace

BENCHMARK_MAIN();
