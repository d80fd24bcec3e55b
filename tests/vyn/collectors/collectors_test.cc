#include "vyn/collectors/collectors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vyn/collectors/fakes.h"
#include "vyn/model/naming.h"

namespace agent::vyn::collectors {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeProcesses;
using testing::FakeSystemStats;

std::vector<std::string> Names(const model::InputMetric& sample) {
  std::vector<std::string> out;
  for (const auto& m : sample.Data) out.push_back(m.MetricName);
  return out;
}

platform::CpuTimes Cpu(double user, double system, double idle, double iowait = 0, double guest = 0) {
  platform::CpuTimes t;
  t.user = user;
  t.system = system;
  t.idle = idle;
  t.iowait = iowait;
  t.guest = guest;
  return t;
}

TEST(CpuArithmetic, UsageFromTwoReadings) {
  platform::CpuTimes all;
  all.user = 1, all.nice = 2, all.system = 4, all.idle = 8, all.iowait = 16, all.irq = 32, all.softirq = 64;
  all.steal = 128, all.guest = 256, all.guest_nice = 512;
  EXPECT_EQ(getTotalCPUTime(all), 255) << "guest is already counted in user and must not be added";

  const struct {
    const char* name;
    platform::CpuTimes before, after;
    std::optional<double> usage;
  } cases[] = {
      {"a quarter idle", Cpu(10, 10, 80), Cpu(40, 40, 100), 75},
      {"all idle", Cpu(10, 10, 80), Cpu(10, 10, 180), 0},
      {"all busy", Cpu(10, 10, 80), Cpu(60, 60, 80), 100},
      {"iowait counts as busy", Cpu(0, 0, 0), Cpu(0, 0, 50, 50), 50},
      {"idle grew more than total (read out of step): clamped to 0", Cpu(10, 10, 80), Cpu(10, 5, 90), 0},
      {"no CPU time passed: nothing", Cpu(10, 10, 80), Cpu(10, 10, 80), std::nullopt},
  };
  for (const auto& c : cases) {
    auto usage = CpuUsagePercent(CpuStatesFrom(c.before), CpuStatesFrom(c.after));
    ASSERT_EQ(usage.has_value(), c.usage.has_value()) << c.name;
    if (usage) {
      EXPECT_NEAR(*usage, *c.usage, 1e-9) << c.name;
    }
  }
}

TEST(CpuCollector, FirstCallSavesStateAndFailuresKeepIt) {
  agent::testing::LogCapture logs;
  FakeSystemStats stats;
  stats.cpu.Push(Cpu(10, 10, 80));
  stats.cpu.Fail("stat unreadable");
  stats.cpu.Push(Cpu(40, 40, 120));  // measured against the first reading, across the failure
  stats.cpu.Push(Cpu(40, 40, 220));
  CPUCollector collector(stats);

  EXPECT_EQ(collector.Collect(1000), nullptr);
  EXPECT_EQ(collector.Collect(2000), nullptr);
  EXPECT_TRUE(logs.Contains(spdlog::level::err, "Get cpu stat error: stat unreadable")) << logs.Dump();

  auto sample = collector.Collect(3000);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->Type, "cpu");
  EXPECT_EQ(sample->CollectTime, 3000);
  ASSERT_EQ(Names(*sample), std::vector<std::string>{"cpu_usage"});
  EXPECT_NEAR(sample->Data[0].MetricValue, 60, 1e-9);  // 60 busy of 100 seconds
  EXPECT_TRUE(sample->Data[0].MetricPrefix.empty());

  sample = collector.Collect(4000);
  ASSERT_NE(sample, nullptr);
  EXPECT_NEAR(sample->Data[0].MetricValue, 0, 1e-9);
}

platform::NetCounters Counters(std::uint64_t recv, std::uint64_t sent, std::uint64_t packets_recv = 0,
                               std::uint64_t packets_sent = 0) {
  return platform::NetCounters{
      .bytes_sent = sent, .bytes_recv = recv, .packets_sent = packets_sent, .packets_recv = packets_recv};
}

// One reading of a host with the single interface eth0.
NetStates Net(std::uint64_t recv, std::uint64_t sent, std::int64_t t, std::int64_t uptime,
              std::uint64_t packets_recv = 0, std::uint64_t packets_sent = 0) {
  return NetStates{.interfaces = {{"eth0", Counters(recv, sent, packets_recv, packets_sent)}},
                   .collectTime = t,
                   .uptimeInSeconds = uptime};
}

TEST(NetArithmetic, IntervalAndRates) {
  EXPECT_EQ(GetNonNegative(-0.5), 0);
  EXPECT_EQ(GetNonNegative(2.5), 2.5);

  const struct {
    const char* name;
    NetStates before, after;
    std::optional<std::int64_t> interval;  // absent: no rates
    double bit_recv, bit_sent, packet_recv, packet_sent;
  } cases[] = {
      {"1 250 000 bytes in 10 s is 1 Mbit/s", Net(1000, 500, 0, 100), Net(1251000, 1500, 10000, 110, 30, 20), 10,
       1e6, 800, 3, 2},
      {"uptime wins over collect times: 9 s", Net(0, 0, 0, 100), Net(900, 0, 10000, 109), 9, 800, 0, 0, 0},
      {"uptime wins over collect times: 11 s", Net(0, 0, 0, 100), Net(1100, 0, 10000, 111), 11, 800, 0, 0, 0},
      {"uptime unknown before: collect times", Net(0, 0, 0, -1), Net(2000, 0, 20000, 50), 20, 800, 0, 0, 0},
      {"uptime unknown after: whole seconds of collect time", Net(0, 0, 0, 50), Net(1800, 0, 9999, -1), 9, 1600, 0,
       0, 0},
      {"uptime unknown, 0 ms apart: 10 s", Net(0, 0, 5000, -1), Net(1000, 0, 5000, -1), 10, 800, 0, 0, 0},
      {"counter went down: a reset, which adds nothing", Net(5'000'000'000, 90, 0, 100, 7, 9),
       Net(750, 100, 10000, 110, 8, 10), 10, 0, 0, 0, 0},
      {"same uptime second: nothing", Net(0, 0, 0, 100), Net(1000, 0, 900, 100), std::nullopt, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto rates = ComputeNetRates(c.before, c.after);
    ASSERT_EQ(rates.has_value(), c.interval.has_value()) << c.name;
    if (!rates) continue;
    EXPECT_EQ(rates->interval_seconds, *c.interval) << c.name;
    EXPECT_NEAR(rates->bitRecv, c.bit_recv, 1e-6) << c.name;
    EXPECT_NEAR(rates->bitSent, c.bit_sent, 1e-6) << c.name;
    EXPECT_NEAR(rates->packetRecv, c.packet_recv, 1e-9) << c.name;
    EXPECT_NEAR(rates->packetSent, c.packet_sent, 1e-9) << c.name;
  }
}

TEST(NetArithmetic, EachInterfaceByItsOwnDifference) {
  platform::NetCounters dropped = Counters(100, 100);
  dropped.dropin = 5;
  const platform::InterfaceCounters before = {
      {"lo", Counters(1000, 1000, 10, 10)}, {"eth0", dropped}, {"gone", Counters(9, 9, 9, 9)}};
  platform::NetCounters dropped_later = Counters(900, 900);
  dropped_later.dropin = 4;  // one counter fell: the interface was reset
  const platform::InterfaceCounters after = {
      {"lo", Counters(1500, 1200, 15, 12)}, {"eth0", dropped_later}, {"new", Counters(7, 7, 7, 7)}};
  const platform::NetCounters d = NetIncrease(before, after);
  EXPECT_EQ(d.bytes_recv, 500u);
  EXPECT_EQ(d.bytes_sent, 200u);
  EXPECT_EQ(d.packets_recv, 5u);
  EXPECT_EQ(d.packets_sent, 2u);
  EXPECT_EQ(d.dropin, 0u);
}

// Readings of a host with the single interface eth0.
platform::InterfaceCounters Eth0(std::uint64_t recv, std::uint64_t sent, std::uint64_t packets_recv = 0,
                                 std::uint64_t packets_sent = 0) {
  return {{"eth0", Counters(recv, sent, packets_recv, packets_sent)}};
}

TEST(NetCollector, RatesBetweenTicksInOrderWithFailuresMeasuredAcross) {
  agent::testing::LogCapture logs;
  FakeSystemStats stats;
  NetCollector collector(stats);

  stats.net.Push(Eth0(1000, 2000, 10, 20));
  stats.uptime.Push(seconds(100) + milliseconds(999));  // whole seconds: 100
  EXPECT_EQ(collector.Collect(1'000'000), nullptr);

  stats.net.Fail("net/dev unreadable");
  EXPECT_EQ(collector.Collect(1'010'000), nullptr);
  EXPECT_TRUE(logs.Contains(spdlog::level::err, "get net io count error net/dev unreadable")) << logs.Dump();

  stats.net.Push(Eth0(1000 + 2'500'000, 2000 + 250, 10 + 40, 20 + 60));
  stats.uptime.Push(seconds(120));
  auto sample = collector.Collect(1'020'000);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->Type, "net");
  EXPECT_EQ(sample->CollectTime, 1'020'000);
  ASSERT_EQ(Names(*sample), (std::vector<std::string>{"net_bitSent", "net_bitRecv", "net_packetSent", "net_packetRecv"}));
  EXPECT_NEAR(sample->Data[0].MetricValue, 100, 1e-9);  // 250 bytes over 20 s
  EXPECT_NEAR(sample->Data[1].MetricValue, 1e6, 1e-6);
  EXPECT_NEAR(sample->Data[2].MetricValue, 3, 1e-9);
  EXPECT_NEAR(sample->Data[3].MetricValue, 2, 1e-9);
  EXPECT_TRUE(logs.Contains(spdlog::level::debug, "bitSentRate: 100 bits/s, packetSentRate: 3 Counts/s, packetRecvRate: 2 Counts/s, collectime: 1020000")) << logs.Dump();

  // Uptime unreadable: logged, and the collect times give the interval.
  stats.net.Push(Eth0(1000 + 2'500'000 + 5000, 2000 + 250, 10 + 40, 20 + 60));
  stats.uptime.Fail("uptime unreadable");
  sample = collector.Collect(1'025'000);
  ASSERT_NE(sample, nullptr);
  EXPECT_NEAR(sample->Data[1].MetricValue, 8000, 1e-9);
  EXPECT_TRUE(logs.Contains(spdlog::level::err, "Get uptime failed and error is: uptime unreadable")) << logs.Dump();
}

TEST(NetCollector, ReadingWithinTheSameUptimeSecondIsSkippedWithoutLosingTraffic) {
  FakeSystemStats stats;
  NetCollector collector(stats);
  stats.net.Push(Eth0(0, 0));
  stats.uptime.Push(seconds(50));
  EXPECT_EQ(collector.Collect(0), nullptr);
  stats.net.Push(Eth0(400, 0));
  stats.uptime.Push(seconds(50) + milliseconds(300));
  EXPECT_EQ(collector.Collect(300), nullptr);
  stats.net.Push(Eth0(1000, 0));
  stats.uptime.Push(seconds(52));
  auto sample = collector.Collect(2000);
  ASSERT_NE(sample, nullptr);
  EXPECT_NEAR(sample->Data[1].MetricValue, 1000.0 / 2 * 8, 1e-9);
}

TEST(HostCollectors, MemoryLoadTcpAndProcessCount) {
  agent::testing::LogCapture logs;
  FakeSystemStats stats;
  FakeProcesses processes;
  processes.names = {{1, "init"}, {42, "bash"}, {812, "svchost.exe"}};

  platform::MemoryStats memory;
  memory.used_percent = 37.5;
  stats.memory.Push(memory);
  auto mem = MemCollector(stats).Collect(7000);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->Type, "mem");
  EXPECT_EQ(mem->CollectTime, 7000);
  ASSERT_EQ(Names(*mem), std::vector<std::string>{"mem_usedPercent"});
  EXPECT_EQ(mem->Data[0].MetricValue, 37.5);
  stats.memory.Fail("meminfo unreadable");
  EXPECT_EQ(MemCollector(stats).Collect(8000), nullptr);
  EXPECT_TRUE(logs.Contains(spdlog::level::info, "get memory status error meminfo unreadable")) << logs.Dump();

  auto load = LoadCollector().Collect(7000);
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->Type, "load");
  EXPECT_EQ(load->CollectTime, 7000);
  EXPECT_TRUE(load->Data.empty());

  EXPECT_EQ(NetTCPCollector().Collect(7000), nullptr);

  ProcStatusCollector count(processes);
  auto total = count.Collect(7000);
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->Type, "process_total");
  ASSERT_EQ(Names(*total), std::vector<std::string>{"proc_total_count"});
  EXPECT_EQ(total->Data[0].MetricValue, 3);
  processes.pids_error = "proc unreadable";
  EXPECT_EQ(count.Collect(8000), nullptr);
  EXPECT_TRUE(logs.Contains(spdlog::level::info, "get process status error proc unreadable")) << logs.Dump();
}

TEST(ProcessCollector, CpuAndMemoryOfOneProcessUnderItsHash) {
  agent::testing::LogCapture logs;
  FakeProcesses processes;
  processes.names = {{812, "svchost.exe"}};
  // 0.5 s of CPU time over an interval of at least 100 ms: at most 500 %, and above 0.
  processes.cpu_seconds[812] = {1.0, 1.5};
  processes.memory_percent[812] = 12.25;

  auto sample = ProcessCollector(processes, 812, milliseconds(100)).Collect(9000);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->Type, "process");
  EXPECT_EQ(sample->CollectTime, 9000);
  ASSERT_EQ(Names(*sample), (std::vector<std::string>{"proc_cpu", "proc_mem"}));
  for (const auto& m : sample->Data) {
    EXPECT_EQ(m.MetricPrefix, "55ee2746b1d46aba37ca42f988340729");  // MD5 of svchost.exe812
  }
  EXPECT_GT(sample->Data[0].MetricValue, 0);
  EXPECT_LE(sample->Data[0].MetricValue, 500);
  EXPECT_EQ(sample->Data[1].MetricValue, 12.25);

  const struct {
    const char* name;
    bool has_name, has_cpu, has_mem;
    const char* message;
  } failures[] = {
      {"process gone", false, false, false, "get process name error process 812 is gone"},
      {"ended before the CPU reading", true, false, false, "get process cpu percent error process 812 is gone"},
      {"no memory figure", true, true, false, "get process memory percent error process 812 is gone"},
  };
  for (const auto& f : failures) {
    FakeProcesses p;
    if (f.has_name) p.names = {{812, "svchost.exe"}};
    if (f.has_cpu) p.cpu_seconds[812] = {1.0, 1.5};
    logs.Clear();
    EXPECT_EQ(ProcessCollector(p, 812, milliseconds(1)).Collect(9000), nullptr) << f.name;
    EXPECT_TRUE(logs.Contains(spdlog::level::err, f.message)) << f.name << "\n" << logs.Dump();
  }
}

TEST(ProcessCollector, StopEndsTheCpuIntervalEarly) {
  FakeProcesses processes;
  processes.names = {{7, "sleepy"}};
  processes.cpu_seconds[7] = {1.0};
  processes.memory_percent[7] = 1;
  std::stop_source stop;
  stop.request_stop();
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ProcessCollector(processes, 7, seconds(60)).Collect(0, stop.get_token()), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(30));
}

std::vector<platform::CommandLineEntry> Rows(std::vector<std::optional<std::string>> lines) {
  std::vector<platform::CommandLineEntry> rows;
  platform::Pid pid = 100;
  for (auto& l : lines) rows.push_back({pid++, std::move(l)});
  return rows;
}

TEST(SpecifiedCounts, MatchingRules) {
  const auto rows = Rows({"/usr/bin/java -jar A.jar", "java -jar A.jar --port 8080", "nginx: worker", std::nullopt,
                          ""});
  const struct {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::pair<std::string, double>> counts;  // in first-appearance order
  } cases[] = {
      {"two processes contain A, none B", {"A.jar", "B.jar"}, {{"A.jar", 2}, {"B.jar", 0}}},
      {"empty text matches every process with a command line", {""}, {{"", 4}}},
      {"letter case is significant", {"a.jar", "NGINX"}, {{"a.jar", 0}, {"NGINX", 0}}},
      {"a text listed twice counts twice, reported once", {"java", "java"}, {{"java", 4}}},
      {"substring anywhere", {"worker", "--port 80"}, {{"worker", 1}, {"--port 80", 1}}},
  };
  for (const auto& c : cases) {
    auto metrics = CountSpecifiedProcesses(c.texts, rows);
    ASSERT_EQ(metrics.size(), c.counts.size()) << c.name;
    for (std::size_t i = 0; i < metrics.size(); ++i) {
      const auto& [text, count] = c.counts[i];
      EXPECT_EQ(metrics[i].MetricName, "proc_specified_count") << c.name;
      EXPECT_EQ(metrics[i].CustomProcName, text) << c.name;
      EXPECT_EQ(metrics[i].MetricPrefix, model::GenerateHashIDByPname(text)) << c.name;
      EXPECT_EQ(metrics[i].MetricValue, count) << c.name << " / " << text;
    }
  }
}

TEST(SpecifiedCounts, CollectorQueriesOnceWithTheLimitAndLogsFailures) {
  agent::testing::LogCapture logs;
  FakeProcesses processes;
  processes.names = {{100, "java"}};  // the name alone never matches
  processes.command_lines = Rows({"/opt/app/bin/server --conf x", std::nullopt});

  auto sample = SpeProcCountCollector(processes, {"server", "java"}, milliseconds(3000)).Collect(60000);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(processes.last_limit, milliseconds(3000));
  EXPECT_EQ(sample->Type, "cmdline");
  EXPECT_EQ(sample->CollectTime, 60000);
  ASSERT_EQ(sample->Data.size(), 2u);
  EXPECT_EQ(sample->Data[0].MetricValue, 1);
  EXPECT_EQ(sample->Data[1].MetricValue, 0);
  EXPECT_TRUE(logs.Contains(spdlog::level::err, "allProcesses len is 2")) << logs.Dump();

  const struct {
    const char* name;
    std::vector<std::string> texts;
    std::optional<std::string> query_error;
    bool no_rows;
    const char* message;
  } failures[] = {
      {"no texts", {}, std::nullopt, false, "input process command line is empty"},
      {"query over its limit", {"x"}, "took longer than 3000 ms", false,
       "Get all processes error could not get win32Proc: took longer than 3000 ms"},
      {"no processes at all", {"x"}, std::nullopt, true, "Get all processes error could not get win32Proc: empty"},
  };
  for (const auto& f : failures) {
    FakeProcesses p;
    p.command_lines = f.no_rows ? Rows({}) : Rows({"x"});
    p.command_lines_error = f.query_error;
    logs.Clear();
    EXPECT_EQ(SpeProcCountCollector(p, f.texts, milliseconds(3000)).Collect(60000), nullptr) << f.name;
    EXPECT_TRUE(logs.Contains(spdlog::level::err, f.message)) << f.name << "\n" << logs.Dump();
  }
}

}  // namespace
}  // namespace agent::vyn::collectors
