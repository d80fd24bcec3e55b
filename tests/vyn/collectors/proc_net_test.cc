// The network collector over successive /proc/net/dev readings of a fixture tree: what the
// platform reads and what the collector turns into rates must agree when interfaces come, go
// or are reset between two ticks.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/proc_readers.h"
#include "support/temp_dir.h"
#include "vyn/collectors/collectors.h"

namespace agent::vyn::collectors {
namespace {

struct Interface {
  std::string name;
  std::uint64_t bytes_recv = 0;
  std::uint64_t packets_recv = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_sent = 0;
};

std::string NetDev(const std::vector<Interface>& interfaces) {
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  for (const auto& i : interfaces) {
    text += i.name + ": " + std::to_string(i.bytes_recv) + " " + std::to_string(i.packets_recv) +
            " 0 0 0 0 0 0 " + std::to_string(i.bytes_sent) + " " + std::to_string(i.packets_sent) +
            " 0 0 0 0 0 0\n";
  }
  return text;
}

TEST(NetCollectorOverProcNetDev, InterfacesThatComeGoOrResetAddNothingForTheirInterval) {
  constexpr std::uint64_t kBig = 60'000'000;     // a veth pair that carried tens of MB
  constexpr std::uint64_t kHuge = 9'000'000'000;  // more than 4 GiB
  const struct {
    const char* name;
    std::vector<Interface> before, after;
    double bit_recv, bit_sent, packet_recv, packet_sent;  // over 10 s
  } cases[] = {
      {"every interface counts",
       {{"lo", 1000, 10, 1000, 10}, {"eth0", 5000, 50, 7000, 70}},
       {{"lo", 2000, 20, 2000, 20}, {"eth0", 6000, 60, 9000, 90}},
       1600, 2400, 2, 3},
      {"an interface that went away",
       {{"lo", 1000, 10, 1000, 10}, {"veth0", kBig, 4000, kBig, 4000}},
       {{"lo", 2000, 20, 2000, 20}},
       800, 800, 1, 1},
      {"an interface that went away after more than 4 GiB",
       {{"lo", 1000, 10, 1000, 10}, {"veth0", kHuge, 4000, kHuge, 4000}},
       {{"lo", 2000, 20, 2000, 20}},
       800, 800, 1, 1},
      {"an interface that came up",
       {{"lo", 1000, 10, 1000, 10}},
       {{"lo", 2000, 20, 2000, 20}, {"veth1", kBig, 4000, kBig, 4000}},
       800, 800, 1, 1},
      {"an interface whose counters were reset",
       {{"lo", 1000, 10, 1000, 10}, {"eth0", kBig, 4000, kBig, 4000}},
       {{"lo", 2000, 20, 2000, 20}, {"eth0", 3000, 3, 3000, 3}},
       800, 800, 1, 1},
      {"an interface renamed",
       {{"lo", 1000, 10, 1000, 10}, {"veth0", kBig, 4000, kBig, 4000}},
       {{"lo", 2000, 20, 2000, 20}, {"veth9", kBig + 5000, 4010, kBig, 4000}},
       800, 800, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::testing::TempDir proc("proc_net");
    std::filesystem::create_directories(proc.Fs() / "net");
    platform::linux::ProcSystemStats stats(proc.Fs());
    NetCollector collector(stats);

    proc.Write("net/dev", NetDev(c.before));
    proc.Write("uptime", "100.25 180.00\n");
    ASSERT_EQ(collector.Collect(1'000'000), nullptr);
    proc.Write("net/dev", NetDev(c.after));
    proc.Write("uptime", "110.50 200.00\n");
    auto sample = collector.Collect(1'010'000);
    ASSERT_NE(sample, nullptr);
    ASSERT_EQ(sample->Data.size(), 4u);
    EXPECT_DOUBLE_EQ(sample->Data[0].MetricValue, c.bit_sent);
    EXPECT_DOUBLE_EQ(sample->Data[1].MetricValue, c.bit_recv);
    EXPECT_DOUBLE_EQ(sample->Data[2].MetricValue, c.packet_sent);
    EXPECT_DOUBLE_EQ(sample->Data[3].MetricValue, c.packet_recv);
  }
}

}  // namespace
}  // namespace agent::vyn::collectors
