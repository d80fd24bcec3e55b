// The transport's hot path: signing one request, and one whole signed request over loopback
// (client set-up, connect, send, answer, close) against a server in this process. Run by hand:
// build/bench_http. The CPU column is the client's thread; the server runs on its own.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/config/general_config.h"
#include "core/http/signer.h"
#include "core/http/transport.h"
#include "runtime/task.h"
#include "runtime/timings.h"

namespace {

namespace http = agent::core::http;
namespace config = agent::core::config;

// A metric post of a usual size: one window of host metrics.
std::string MetricBody() {
  std::string body = "[";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) body += ",";
    body += R"({"namespace":"SYS.VYN","metric_name":"cpu_usage_)" + std::to_string(i) +
            R"(","dimensions":[{"name":"instance_id","value":"bench-instance"}],"value":12.34,"unit":"%","ttl":604800,"collect_time":1700000000000})";
  }
  return body + "]";
}

http::Request SignableRequest(const std::string& url) {
  http::Request req{.method = "POST", .url = url, .headers = {}, .body = MetricBody()};
  req.headers.Set("Content-Type", "application/json; charset=UTF-8");
  req.headers.Set(http::kDateHeader, http::FormatDateTime(std::chrono::floor<std::chrono::seconds>(
                                         std::chrono::system_clock::now())));
  req.headers.Set("X-Project-Id", "bench-project");
  return req;
}

void BM_SignRequest(benchmark::State& state) {
  config::GeneralConfig general;
  general.AccessKey = "bench-access-key";
  general.SecretKey = "bench-secret-key";
  general.RegionId = "bench-region";
  const http::Request req = SignableRequest("http://127.0.0.1:18080/V1.0/bench-project/metric-data");
  for (auto _ : state) {
    http::Signer signer = http::NewSigner("VYN", general);
    auto authorization = signer.GetAuthorization(&req);
    benchmark::DoNotOptimize(authorization);
  }
}
BENCHMARK(BM_SignRequest)->Unit(benchmark::kMicrosecond);

// conf.json in a scratch directory (every address on loopback) and a loopback server that
// answers every post with 201.
struct Loopback {
  Loopback() {
    dir = std::filesystem::temp_directory_path() / ("agent_http_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "conf.json") << R"({"InstanceId":"i-1","ProjectId":"bench-project","AccessKey":"ak",)"
                                        R"("SecretKey":"sk","MetadataEndpoint":"http://127.0.0.1:1"})";
    store = std::make_unique<config::ConfigStore>(dir.string(), credentials, clock, files,
                                                  agent::runtime::ConfigTimings{});
    store->InitConfig();
    transport = std::make_unique<http::Transport>(*store, credentials, clock, agent::runtime::HttpTimings{});
    server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_content("{}", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = threads.Start("bench server", [this](std::stop_token) { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~Loopback() {
    server.stop();
    thread.join();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  agent::runtime::SystemClock clock;
  agent::runtime::SystemFiles files;
  config::CredentialState credentials;
  std::unique_ptr<config::ConfigStore> store;
  std::unique_ptr<http::Transport> transport;
  httplib::Server server;
  int port = 0;
  agent::runtime::SystemThreads threads;
  std::jthread thread;
};

void BM_SignedPostOverLoopback(benchmark::State& state) {
  Loopback loopback;
  const std::string url = "http://127.0.0.1:" + std::to_string(loopback.port) + "/V1.0/bench-project/metric-data";
  const std::string body = MetricBody();
  for (auto _ : state) {
    auto response = loopback.transport->HTTPSend(
        http::Request{.method = "POST", .url = url, .headers = {}, .body = body}, "VYN");
    if (!response || response->status != 201) {
      state.SkipWithError("the loopback post failed");
      break;
    }
  }
}
BENCHMARK(BM_SignedPostOverLoopback)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
