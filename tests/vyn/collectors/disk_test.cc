#include "vyn/collectors/disk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vyn/collectors/fakes.h"

namespace agent::vyn::collectors {
namespace {

using namespace std::chrono_literals;
using agent::testing::LogCapture;
using testing::FakeVolumes;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGiB = 1ull << 30;

platform::VolumeUsage Space(std::uint64_t total, std::uint64_t free) {
  return {.total = total,
          .free = free,
          .used = total - free,
          .used_percent = 100.0 * static_cast<double>(total - free) / static_cast<double>(total)};
}

platform::DiskIoCounters Device(std::string name, std::uint64_t reads = 0, std::uint64_t read_bytes = 0,
                                std::uint64_t writes = 0, std::uint64_t write_bytes = 0) {
  platform::DiskIoCounters c;
  c.name = std::move(name);
  c.read_count = reads;
  c.read_bytes = read_bytes;
  c.write_count = writes;
  c.write_bytes = write_bytes;
  return c;
}

// "/" on vda1 (100 GiB, 25 GiB free), "/data disk" on vdb and "/mnt/share" over the network.
struct Host {
  Host() {
    volumes.volumes = {{"/dev/vda1", "/", "ext4", {254, 1}},
                       {"/dev/vdb", "/data disk", "xfs", {254, 16}},
                       {"server:/export", "/mnt/share", "nfs4", {0, 40}}};
    volumes.usage = {{"/", Space(100 * kGiB, 25 * kGiB)},
                     {"/data disk", Space(8 * kGiB, 8 * kGiB)},
                     {"/mnt/share", Space(2 * kGiB, 0)}};
    volumes.SetCounters({{{254, 1}, Device("vda1")}, {{254, 16}, Device("vdb")}, {{0, 40}, Device("share")}});
  }

  std::vector<std::string> Series(const model::InputMetric& sample) const {
    std::vector<std::string> out;
    for (const auto& m : sample.Data) out.push_back(m.MetricPrefix + " " + m.MetricName + " " + std::to_string(m.MetricValue));
    return out;
  }

  FakeVolumes volumes;
  runtime::SystemClock clock;
  DiskCollector collector{volumes, clock, 30s};
};

TEST(DiskCollector, FreeAndUsedPercentOfEveryVolumeInListOrder) {
  Host h;
  LogCapture logs;
  auto sample = h.collector.Collect(1700000000123);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->Type, "disk");
  EXPECT_EQ(sample->CollectTime, 1700000000123);
  EXPECT_EQ(h.Series(*sample), (std::vector<std::string>{
                                   "/ disk_free 25.000000", "/ disk_usedPercent 75.000000",
                                   "/data disk disk_free 8.000000", "/data disk disk_usedPercent 0.000000",
                                   "/mnt/share disk_free 0.000000", "/mnt/share disk_usedPercent 100.000000"}));
  EXPECT_EQ(logs.Count(spdlog::level::err, ""), 0u) << logs.Dump();
  EXPECT_EQ(logs.Count(spdlog::level::warn, ""), 0u) << logs.Dump();
  EXPECT_TRUE(logs.Contains(spdlog::level::debug, "Get disk partitions: [{Device:/dev/vda1 Mountpoint:/ Fstype:ext4"));
  EXPECT_TRUE(logs.Contains(spdlog::level::debug, "Get disk usage metrics: [{MetricName:disk_free MetricValue:25 "
                                                  "MetricPrefix:/ CustomProcName:} {MetricName:disk_usedPercent"));
  EXPECT_EQ(logs.Count(spdlog::level::debug, "Get disk IO metrics: [{MetricName:disk_agt_read_bytes_rate"), 3u);
}

TEST(DiskCollector, FailuresCostOnlyWhatFailed) {
  {
    SCOPED_TRACE("a volume whose usage cannot be read is skipped with one error line");
    Host h;
    h.volumes.usage.erase("/data disk");
    LogCapture logs;
    auto sample = h.collector.Collect(1);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(h.Series(*sample).size(), 4u);
    EXPECT_EQ(sample->Data[2].MetricPrefix, "/mnt/share");
    EXPECT_EQ(logs.Count(spdlog::level::err, ""), 1u) << logs.Dump();
    EXPECT_TRUE(logs.Contains(spdlog::level::err, "Get disk usage for /data disk error: statvfs /data disk: "));
  }
  {
    SCOPED_TRACE("a stalled network mount (no space, no counters) costs one error line a tick");
    Host h;
    h.volumes.usage.erase("/mnt/share");
    h.volumes.SetCounters({{{254, 1}, Device("vda1")}, {{254, 16}, Device("vdb")}});
    for (int tick = 1; tick <= 2; ++tick) {
      LogCapture logs;
      auto sample = h.collector.Collect(tick);
      ASSERT_NE(sample, nullptr);
      EXPECT_EQ(h.Series(*sample).size(), 4u);
      EXPECT_EQ(logs.Count(spdlog::level::err, ""), 1u) << logs.Dump();
      EXPECT_TRUE(logs.Contains(spdlog::level::err, "Get disk usage for /mnt/share error: "));
    }
  }
  {
    SCOPED_TRACE("no volume list: no sample");
    Host h;
    h.volumes.partitions_error = "mountinfo unreadable";
    LogCapture logs;
    EXPECT_EQ(h.collector.Collect(1), nullptr);
    EXPECT_TRUE(logs.Contains(spdlog::level::err, "Get disk partitions error: mountinfo unreadable"));
  }
  {
    SCOPED_TRACE("a volume without counters logs that and still reports its usage");
    Host h;
    h.volumes.SetCounters({{{254, 1}, Device("vda1")}});
    LogCapture logs;
    auto sample = h.collector.Collect(1);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(h.Series(*sample).size(), 6u);
    EXPECT_EQ(logs.Count(spdlog::level::err, "No IO data for disk("), 2u) << logs.Dump();
    EXPECT_TRUE(logs.Contains(spdlog::level::err, "No IO data for disk(/dev/vdb) or disk.IOCountersStat.Name() is empty"));
  }
}

TEST(DiskCollector, ASlowCounterQueryIsGivenUpAtTheLimitAndUsageIsStillReported) {
  Host h;
  DiskCollector collector(h.volumes, h.clock, 50ms);
  h.volumes.Hang(true);
  LogCapture logs;
  const auto began = Clock::now();
  auto sample = collector.Collect(1);
  const auto took = Clock::now() - began;
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(h.Series(*sample).size(), 6u);
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(logs.Count(spdlog::level::warn, "Get IO counters stats error: fake counters: no answer within 50 ms"), 1u)
      << logs.Dump();
  EXPECT_EQ(logs.Count(spdlog::level::err, "No IO data for disk("), 3u);
  EXPECT_TRUE(logs.Contains(spdlog::level::debug, "Get IO counters stats: map[]"));

  // While the first query still hangs, the next tick does not wait again or start another one.
  logs.Clear();
  const auto again_began = Clock::now();
  ASSERT_NE(collector.Collect(2), nullptr);
  EXPECT_LT(Clock::now() - again_began, 20s);
  EXPECT_TRUE(logs.Contains(spdlog::level::warn, "Get IO counters stats error: fake counters: an earlier query has not returned"))
      << logs.Dump();
}

TEST(DiskArithmetic, RatesAndNames) {
  const struct {
    const char* name;
    platform::DiskIoCounters before, after;
    double seconds;
    std::uint64_t reads, read_bytes, writes, write_bytes;
  } cases[] = {
      {"over two seconds", Device("vda", 10, 4096, 20, 8192), Device("vda", 30, 4096 + 2 * 1048576, 24, 8192 + 1000), 2,
       10, 1048576, 2, 500},
      {"rounded to whole numbers", Device("vda", 0, 0, 0, 0), Device("vda", 1, 1, 2, 5), 4, 0, 0, 1, 1},
      {"counters that went down give 0", Device("vda", 50, 500, 50, 500), Device("vda", 10, 100, 60, 600), 1, 0, 0, 10,
       100},
      {"no time passed gives 0", Device("vda", 0, 0, 0, 0), Device("vda", 5, 5, 5, 5), 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = IoRates(c.before, c.after, c.seconds);
    EXPECT_EQ(r.counters.name, "vda") << c.name;
    EXPECT_EQ(r.DiskReadsPerSec, c.reads) << c.name;
    EXPECT_EQ(r.DiskReadBytesPerSec, c.read_bytes) << c.name;
    EXPECT_EQ(r.DiskWritesPerSec, c.writes) << c.name;
    EXPECT_EQ(r.DiskWriteBytesPerSec, c.write_bytes) << c.name;
  }

  auto usage = DiskUsageMetrics(Space(100 * kGiB, 25 * kGiB), "/");
  ASSERT_EQ(usage.size(), 4u);
  EXPECT_EQ(usage[2].MetricName, "disk_total");
  EXPECT_EQ(usage[2].MetricValue, 100);
  EXPECT_EQ(usage[3].MetricName, "disk_used");
  EXPECT_EQ(usage[3].MetricValue, 75);

  IOCountersStat stat{.counters = Device("vda"), .DiskReadsPerSec = 1, .DiskWritesPerSec = 2,
                      .DiskReadBytesPerSec = 3, .DiskWriteBytesPerSec = 4};
  std::vector<std::string> io;
  for (const auto& m : DiskIoMetrics(stat, "/")) io.push_back(m.MetricName + "=" + std::to_string(int(m.MetricValue)));
  EXPECT_EQ(io, (std::vector<std::string>{"disk_agt_read_bytes_rate=3", "disk_agt_read_requests_rate=1",
                                          "disk_agt_write_bytes_rate=4", "disk_agt_write_requests_rate=2"}));

  const struct {
    std::vector<std::string> list;
    const char* text;
    bool has;
  } names[] = {
      {{"vda", " vdb\t"}, "vdb", true},
      {{"vda"}, "vd", false},
      {{}, "vda", false},
      {{"  "}, "", true},
  };
  for (const auto& c : names) EXPECT_EQ(StringsHas(c.list, c.text), c.has) << c.text;
}

TEST(DiskCollector, CounterRatesFollowEachDeviceBetweenCalls) {
  Host h;
  auto [first, first_error] = h.collector.ioCounters({});
  ASSERT_FALSE(first_error);
  EXPECT_EQ(first.at({254, 1}).DiskReadsPerSec, 0u) << "the first reading has nothing to compare with";

  h.volumes.SetCounters({{{254, 1}, Device("vda1", 1000000)}, {{254, 16}, Device("sdz", 1000000)}});
  auto [second, second_error] = h.collector.ioCounters({" vda1", "sdz"});
  ASSERT_FALSE(second_error);
  EXPECT_GT(second.at({254, 1}).DiskReadsPerSec, 0u);
  // Another device took the number in between: no rate from the old one's counters.
  EXPECT_EQ(second.at({254, 16}).DiskReadsPerSec, 0u);
  EXPECT_FALSE(second.contains({0, 40})) << "not among the names asked for";
}

}  // namespace
}  // namespace agent::vyn::collectors
