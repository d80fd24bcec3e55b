// Collector values against the running host: real /proc readings, real load, real traffic.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/processes.h"
#include "platform/system_stats.h"
#include "vyn/collectors/collectors.h"

namespace agent::vyn::collectors {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Keeps every CPU this process may run on busy until destroyed.
class Spinners {
 public:
  Spinners() {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([](std::stop_token stop) {
        volatile std::uint64_t x = 0;
        while (!stop.stop_requested()) x = x + 1;
      });
    }
  }

 private:
  std::vector<std::jthread> threads_;
};

// The host's statistics, remembering the uptime it last handed out so a test knows the interval
// the collector used.
class RecordingStats final : public platform::SystemStats {
 public:
  RecordingStats() : real_(platform::NewSystemStats()) {}
  platform::Result<platform::CpuTimes> TotalCpuTimes() override { return real_->TotalCpuTimes(); }
  platform::Result<platform::MemoryStats> Memory() override { return real_->Memory(); }
  platform::Result<platform::InterfaceCounters> Network() override { return real_->Network(); }
  platform::Result<std::chrono::nanoseconds> Uptime() override {
    auto r = real_->Uptime();
    if (r) uptimes.push_back(std::chrono::duration_cast<seconds>(*r).count());
    return r;
  }
  platform::Result<int> LogicalCpuCount() override { return real_->LogicalCpuCount(); }

  std::vector<std::int64_t> uptimes;

 private:
  std::unique_ptr<platform::SystemStats> real_;
};

std::int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(HostValues, CpuUsageRisesWhileEveryCoreIsKeptBusy) {
  auto stats = platform::NewSystemStats();
  CPUCollector collector(*stats);
  ASSERT_EQ(collector.Collect(NowMs()), nullptr) << "the first call only sets the baseline";

  model::InputMetricPtr idle_ish;
  for (auto deadline = Clock::now() + seconds(30); Clock::now() < deadline && idle_ish == nullptr;) {
    std::this_thread::sleep_for(milliseconds(300));  // the measuring window
    idle_ish = collector.Collect(NowMs());
  }
  ASSERT_NE(idle_ish, nullptr);
  double idle_value = idle_ish->Data.at(0).MetricValue;
  EXPECT_GE(idle_value, 0);
  EXPECT_LE(idle_value, 100.0001);

  Spinners spinners;
  double busy_value = -1;
  for (auto deadline = Clock::now() + seconds(30); Clock::now() < deadline;) {
    std::this_thread::sleep_for(milliseconds(300));
    auto busy = collector.Collect(NowMs());
    if (busy == nullptr) continue;
    busy_value = busy->Data.at(0).MetricValue;
    if (busy_value > 20) break;
  }
  RecordProperty("idle_ish_cpu_usage", std::to_string(idle_value));
  RecordProperty("busy_cpu_usage", std::to_string(busy_value));
  EXPECT_GT(busy_value, 20) << "idle-ish reading was " << idle_value;
  EXPECT_LE(busy_value, 100.0001);
}

TEST(HostValues, ProcessCpuOfThisProcessWhileItSpins) {
  runtime::SystemThreads threads;
  auto processes = platform::NewProcesses(threads);
  ProcessCollector collector(*processes, static_cast<platform::Pid>(::getpid()), milliseconds(300));
  Spinners spinners;
  model::InputMetricPtr sample;
  for (auto deadline = Clock::now() + seconds(30); Clock::now() < deadline;) {
    sample = collector.Collect(NowMs());
    if (sample != nullptr && sample->Data.at(0).MetricValue > 10) break;
  }
  ASSERT_NE(sample, nullptr);
  EXPECT_GT(sample->Data.at(0).MetricValue, 10);
  EXPECT_GT(sample->Data.at(1).MetricValue, 0);
  EXPECT_LT(sample->Data.at(1).MetricValue, 100);
}

// Sends `bytes` from one loopback socket to another and reads them all.
void SendOverLoopback(std::size_t bytes) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  ::close(listener);

  std::jthread sender([client, bytes] {
    std::vector<char> chunk(1 << 16, 'x');
    std::size_t sent = 0;
    while (sent < bytes) {
      ssize_t n = ::send(client, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
  });
  std::vector<char> buffer(1 << 16);
  std::size_t received = 0;
  for (;;) {
    ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  sender.join();
  ::close(client);
  ::close(server);
  ASSERT_EQ(received, bytes);
}

TEST(HostValues, NetBitRecvCoversBytesSentOverLoopback) {
  constexpr std::size_t kBytes = 50 * 1000 * 1000;
  RecordingStats stats;
  NetCollector collector(stats);
  ASSERT_EQ(collector.Collect(NowMs()), nullptr) << "the first call only sets the baseline";
  ASSERT_EQ(stats.uptimes.size(), 1u);
  std::int64_t first_uptime = stats.uptimes.front();

  SendOverLoopback(kBytes);

  // Readings within the baseline's uptime second give nothing and keep the baseline, so poll
  // until the uptime has moved on.
  model::InputMetricPtr sample;
  for (auto deadline = Clock::now() + seconds(30); Clock::now() < deadline && sample == nullptr;) {
    sample = collector.Collect(NowMs());
    if (sample == nullptr) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_NE(sample, nullptr);
  std::int64_t interval = stats.uptimes.back() - first_uptime;
  ASSERT_GT(interval, 0);
  double bit_recv = sample->Data.at(1).MetricValue;
  double bit_sent = sample->Data.at(0).MetricValue;
  RecordProperty("net_bitRecv", std::to_string(bit_recv));
  RecordProperty("interval_seconds", std::to_string(interval));
  EXPECT_GE(bit_recv * static_cast<double>(interval), kBytes * 8.0);
  // Loopback traffic leaves and arrives on the same interface.
  EXPECT_GE(bit_sent * static_cast<double>(interval), kBytes * 8.0);
  EXPECT_GT(sample->Data.at(3).MetricValue, 0);
}

}  // namespace
}  // namespace agent::vyn::collectors
