#include "platform/linux/proc_parsers.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::platform::linux {
namespace {

using namespace std::string_literals;

TEST(ProcStatTest, CpuTimesCountAndBootTime) {
  const std::string stat =
      "cpu  1000 200 300 4000 50 6 7 8 9 10\n"
      "cpu0 500 100 150 2000 25 3 3 4 4 5\n"
      "cpu1 500 100 150 2000 25 3 4 4 5 5\n"
      "intr 1 2 3\nbtime 1700000000\nprocesses 123456\n";
  auto cpu = ParseStatCpu(stat, 100);
  ASSERT_TRUE(cpu) << cpu.error().message;
  EXPECT_DOUBLE_EQ(cpu->user, 10);
  EXPECT_DOUBLE_EQ(cpu->nice, 2);
  EXPECT_DOUBLE_EQ(cpu->system, 3);
  EXPECT_DOUBLE_EQ(cpu->idle, 40);
  EXPECT_DOUBLE_EQ(cpu->iowait, 0.5);
  EXPECT_DOUBLE_EQ(cpu->irq, 0.06);
  EXPECT_DOUBLE_EQ(cpu->softirq, 0.07);
  EXPECT_DOUBLE_EQ(cpu->steal, 0.08);
  EXPECT_DOUBLE_EQ(cpu->guest, 0.09);
  EXPECT_DOUBLE_EQ(cpu->guest_nice, 0.1);
  EXPECT_EQ(ParseStatCpuCount(stat).value(), 2);
  EXPECT_EQ(ParseStatBootTime(stat).value(), 1700000000);
  EXPECT_EQ(ParseStatForks(stat).value(), 123456u);
  EXPECT_FALSE(ParseStatForks("btime 1\nprocesses x\n"));
  EXPECT_EQ(ParseLoadavgTasks("0.10 0.05 0.01 1/123 4567\n").value(), 123u);
  for (const char* bad : {"", "0.10 0.05 0.01 123 4567\n", "0.10 0.05 0.01 1/ 4567\n"}) {
    EXPECT_FALSE(ParseLoadavgTasks(bad)) << bad;
  }

  // Old kernels have only four fields; the rest stay 0.
  auto old = ParseStatCpu("cpu 100 0 100 800\n", 100);
  ASSERT_TRUE(old);
  EXPECT_DOUBLE_EQ(old->idle, 8);
  EXPECT_DOUBLE_EQ(old->steal, 0);

  for (const char* bad : {"", "cpu0 1 2 3 4 5\n", "cpu 1 2 x 4\n", "cpu 1 2\n"}) {
    EXPECT_FALSE(ParseStatCpu(bad, 100)) << bad;
  }
  EXPECT_FALSE(ParseStatBootTime("cpu 1 2 3 4\n"));
}

TEST(MeminfoTest, UsedPercentFromTotalAndAvailable) {
  const struct {
    const char* text;
    std::uint64_t total, available;
    double used_percent;
  } cases[] = {
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\n", 1024000, 256000, 75},
      // Without MemAvailable: free + buffers + cached.
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 350 kB\n", 1024000, 512000, 50},
      {"MemTotal: 1000 kB\nMemAvailable: 1000 kB\n", 1024000, 1024000, 0},
  };
  for (const auto& c : cases) {
    auto m = ParseMeminfo(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->total, c.total) << c.text;
    EXPECT_EQ(m->available, c.available) << c.text;
    EXPECT_EQ(m->used, c.total - c.available) << c.text;
    EXPECT_DOUBLE_EQ(m->used_percent, c.used_percent) << c.text;
  }
  EXPECT_FALSE(ParseMeminfo("MemFree: 100 kB\n"));
  EXPECT_FALSE(ParseMeminfo("MemTotal: 0 kB\n"));
}

TEST(NetDevTest, CountersOfEveryInterfaceByName) {
  const std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n"
      "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       "
      "0          0\n"
      // Large counters leave no space after the colon.
      "  eth0:12345678901  2000    3    4    0     0          0         7 98765      300    5    6    0     0       "
      "0          0\n";
  auto n = ParseNetDev(text);
  ASSERT_TRUE(n) << n.error().message;
  ASSERT_EQ(n->size(), 2u);
  const NetCounters& lo = n->at("lo");
  EXPECT_EQ(lo.bytes_recv, 1000u);
  EXPECT_EQ(lo.packets_sent, 10u);
  const NetCounters& eth0 = n->at("eth0");
  EXPECT_EQ(eth0.bytes_recv, 12345678901u);
  EXPECT_EQ(eth0.packets_recv, 2000u);
  EXPECT_EQ(eth0.errin, 3u);
  EXPECT_EQ(eth0.dropin, 4u);
  EXPECT_EQ(eth0.bytes_sent, 98765u);
  EXPECT_EQ(eth0.packets_sent, 300u);
  EXPECT_EQ(eth0.errout, 5u);
  EXPECT_EQ(eth0.dropout, 6u);
  EXPECT_FALSE(ParseNetDev("Inter-| header only\n"));
  EXPECT_FALSE(ParseNetDev("eth0: 1 2 3\n"));
}

TEST(UptimeTest, SecondsWithFraction) {
  using std::chrono::nanoseconds;
  const struct {
    const char* text;
    std::int64_t nanos;  // -1: error
  } cases[] = {
      {"350735.47 234388.90\n", 350735470000000},
      {"12 3\n", 12000000000},
      {"0.5", 500000000},
      {"abc 1\n", -1},
      {"", -1},
      {"-3.0 1\n", -1},
  };
  for (const auto& c : cases) {
    auto u = ParseUptime(c.text);
    if (c.nanos < 0) {
      EXPECT_FALSE(u) << c.text;
    } else {
      ASSERT_TRUE(u) << c.text;
      EXPECT_EQ(u->count(), c.nanos) << c.text;
    }
  }
}

TEST(PidStatTest, NameMayHoldSpacesAndParentheses) {
  const std::string tail = " 0 0 0 250 150 0 0 20 0 1 0 12345 10000000 512 18446744073709551615 1 1 0\n";
  const struct {
    std::string text;
    bool ok;
    Pid pid;
    std::string comm;
    char state;
    Pid parent;
    bool kernel_thread = false;
  } cases[] = {
      {"1 (bash) S 7 1 1 0 -1 4194560 100" + tail, true, 1, "bash", 'S', 7},
      {"4242 (my (odd) proc) R 1 4242 4242 0 -1 4194560 100" + tail, true, 4242, "my (odd) proc", 'R', 1},
      {"9 ()) (x) Z 2 9 9 0 -1 4194560 100" + tail, true, 9, ")) (x", 'Z', 2},
      {"10 () S 3 10 10 0 -1 4194560 100" + tail, true, 10, "", 'S', 3},
      // Flags with PF_KTHREAD (0x00200000): a kernel worker, whose command line is always empty.
      {"13 (kworker/R-rcu_gp) I 2 0 0 0 -1 69238880 0" + tail, true, 13, "kworker/R-rcu_gp", 'I', 2, true},
      {"11 bash S 1 1 1 0 -1 4194560 100" + tail, false, 0, "", 0, 0},
      {"12 (bash) S 1 1 1", false, 0, "", 0, 0},
      {"x (bash) S 7 1 1 0 -1 4194560 100" + tail, false, 0, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto s = ParsePidStat(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(s->pid, c.pid) << c.text;
    EXPECT_EQ(s->comm, c.comm) << c.text;
    EXPECT_EQ(s->state, c.state) << c.text;
    EXPECT_EQ(s->parent, c.parent) << c.text;
    EXPECT_EQ(s->utime_ticks, 250u) << c.text;
    EXPECT_EQ(s->stime_ticks, 150u) << c.text;
    EXPECT_EQ(s->start_ticks, 12345u) << c.text;
    EXPECT_EQ(s->rss_pages, 512) << c.text;
    EXPECT_EQ(s->kernel_thread, c.kernel_thread) << c.text;
  }
}

TEST(CmdlineTest, NulSeparatedArgumentsJoinedWithSpaces) {
  const struct {
    std::string raw;
    std::vector<std::string> args;
    std::string joined;
  } cases[] = {
      {"", {}, ""},
      {"/bin/sh\0-c\0echo hi\0"s, {"/bin/sh", "-c", "echo hi"}, "/bin/sh -c echo hi"},
      {"a\0b"s, {"a", "b"}, "a b"},
      {"a\0\0b\0"s, {"a", "", "b"}, "a  b"},
      // A program that rewrote its title leaves one string without separators.
      {"nginx: master process", {"nginx: master process"}, "nginx: master process"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCmdline(c.raw), c.args) << c.joined;
    EXPECT_EQ(JoinCmdline(ParseCmdline(c.raw)), c.joined);
  }
}

TEST(ProcessNameTest, FullNameWhenTheKernelCutIt) {
  const struct {
    const char* comm;
    std::vector<std::string> args;
    const char* name;
  } cases[] = {
      {"agent", {"/opt/agent/agent"}, "agent"},
      {"bash", {}, "bash"},
      {"systemd-journal", {"/lib/systemd/systemd-journald"}, "systemd-journald"},
      {"systemd-journal", {}, "systemd-journal"},
      {"systemd-journal", {"/usr/bin/other-program-name"}, "systemd-journal"},
      {"kworker/u4:2-ev", {}, "kworker/u4:2-ev"},
      {"lumidrift-daemo", {"/usr/local/bin/lumidrift-daemon --x"}, "lumidrift-daemon"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessName(c.comm, c.args), c.name) << c.comm;
}

TEST(MountinfoTest, RealFileSystemsOncePerDevice) {
  const std::string text =
      "22 1 0:21 / /sys rw,nosuid - sysfs sysfs rw\n"
      "27 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "28 27 254:2 / /data\\040disk rw,relatime shared:2 master:3 - xfs /dev/vdb rw\n"
      "29 27 0:30 / /run rw - tmpfs tmpfs rw\n"
      "30 27 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
      "31 27 254:1 /srv /var/srv rw - ext4 /dev/vda1 rw\n"
      "32 27 0:40 / /mnt/share rw - nfs4 server:/export rw\n"
      "33 27 0:41 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
      "garbage line\n";
  auto mounts = ParseMountinfo(text);
  ASSERT_EQ(mounts.size(), 8u);
  EXPECT_EQ(mounts[2].mount_point, "/data disk");
  EXPECT_EQ(mounts[2].fs_type, "xfs");
  EXPECT_EQ(mounts[2].source, "/dev/vdb");
  EXPECT_EQ(mounts[2].id, (DeviceId{254, 2}));
  EXPECT_EQ(mounts[5].root, "/srv");

  auto block = ParseBlockFilesystems("nodev\tsysfs\nnodev\ttmpfs\n\text4\n\txfs\n\tsquashfs\nnodev\toverlay\n");
  EXPECT_EQ(block, (std::set<std::string>{"ext4", "xfs", "squashfs"}));

  auto volumes = SelectVolumes(mounts, block);
  std::vector<std::string> points;
  for (const auto& v : volumes) points.push_back(v.mount_point + " " + v.fs_type + " " + v.device);
  EXPECT_EQ(points, (std::vector<std::string>{"/ ext4 /dev/vda1", "/data disk xfs /dev/vdb",
                                              "/mnt/share nfs4 server:/export"}));

  // Inside a container the root is an overlay: it is still the volume people mean by "/".
  auto container = SelectVolumes(ParseMountinfo("40 1 0:50 / / rw - overlay overlay rw\n"), block);
  ASSERT_EQ(container.size(), 1u);
  EXPECT_EQ(container[0].mount_point, "/");
}

// A path mounted over shows only its last file system, whatever the earlier ones were.
TEST(MountinfoTest, EachMountPointOnceAsItsPathShowsIt) {
  const std::set<std::string> block = {"ext4", "xfs"};
  const struct {
    const char* name;
    std::string mountinfo;
    std::vector<std::string> volumes;  // mount point and device
  } cases[] = {
      {"disk over disk",
       "27 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
       "28 27 254:2 / /data rw - xfs /dev/vdb rw\n"
       "29 27 254:3 / /data rw - ext4 /dev/vdc rw\n",
       {"/ /dev/vda1", "/data /dev/vdc"}},
      {"pseudo over disk",
       "27 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
       "28 27 254:2 / /data rw - xfs /dev/vdb rw\n"
       "29 27 0:30 / /data rw - tmpfs tmpfs rw\n",
       {"/ /dev/vda1"}},
      {"disk over pseudo",
       "27 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
       "28 27 0:30 / /data rw - tmpfs tmpfs rw\n"
       "29 27 254:2 / /data rw - xfs /dev/vdb rw\n",
       {"/ /dev/vda1", "/data /dev/vdb"}},
      {"pseudo twice",
       "27 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
       "28 27 0:26 / /dev/pts rw - devpts devpts rw\n"
       "29 28 0:27 / /dev/pts rw - devpts devpts rw\n",
       {"/ /dev/vda1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& v : SelectVolumes(ParseMountinfo(c.mountinfo), block)) got.push_back(v.mount_point + " " + v.device);
    EXPECT_EQ(got, c.volumes) << c.name;
  }
}

// A device mounted several times stands at the mount of its file system's root, else at a
// directory bound from it, never at a file: on a container host the host disk is bound into a
// container as single files (/etc/resolv.conf) and as data directories.
TEST(MountinfoTest, ADeviceStandsAtItsRootThenADirectoryNeverAFile) {
  const std::set<std::string> block = {"ext4", "xfs"};
  // Mount points that are files in these tables.
  const std::set<std::string> files = {"/etc/resolv.conf", "/etc/hostname", "/tmp/ns/filebind"};
  const struct {
    const char* name;
    std::string mountinfo;
    std::vector<std::string> volumes;  // mount point and device
  } cases[] = {
      {"container: files bound before a data directory",
       "40 1 0:50 / / rw - overlay overlay rw\n"
       "41 40 254:1 /var/lib/docker/containers/c1/resolv.conf /etc/resolv.conf rw - ext4 /dev/vda1 rw\n"
       "42 40 254:1 /var/lib/docker/containers/c1/hostname /etc/hostname rw - ext4 /dev/vda1 rw\n"
       "43 40 254:1 /var/lib/docker/volumes/v/_data /data rw - ext4 /dev/vda1 rw\n",
       {"/ overlay", "/data /dev/vda1"}},
      {"only a file bound from a disk: no volume for it",
       "40 1 0:50 / / rw - overlay overlay rw\n"
       "41 40 254:1 /var/lib/docker/containers/c1/resolv.conf /etc/resolv.conf rw - ext4 /dev/vda1 rw\n",
       {"/ overlay"}},
      {"the root mount wins over earlier directories",
       "27 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
       "28 27 254:2 /exports /srv/exports rw - xfs /dev/vdb rw\n"
       "29 27 254:2 / /data rw - xfs /dev/vdb rw\n",
       {"/ /dev/vda1", "/data /dev/vdb"}},
      {"the root mount wins over an earlier file",
       "27 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
       "28 27 7:3 /f /tmp/ns/filebind rw - ext4 /dev/loop3 rw\n"
       "29 27 7:3 /d /tmp/ns/dirbind rw - ext4 /dev/loop3 rw\n"
       "30 27 7:3 / /tmp/ns/again rw - ext4 /dev/loop3 rw\n",
       {"/ /dev/vda1", "/tmp/ns/again /dev/loop3"}},
      {"directories in table order",
       "27 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
       "28 27 7:3 /f /tmp/ns/filebind rw - ext4 /dev/loop3 rw\n"
       "29 27 7:3 /d /tmp/ns/dirbind rw - ext4 /dev/loop3 rw\n"
       "30 27 7:3 /e /tmp/ns/other rw - ext4 /dev/loop3 rw\n",
       {"/ /dev/vda1", "/tmp/ns/dirbind /dev/loop3"}},
      {"volumes in the table order of the mounts that stand for them",
       "27 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
       "28 27 254:2 /a /srv/a rw - xfs /dev/vdb rw\n"
       "29 27 254:3 / /data rw - ext4 /dev/vdc rw\n"
       "30 27 254:2 / /mnt/b rw - xfs /dev/vdb rw\n",
       {"/ /dev/vda1", "/data /dev/vdc", "/mnt/b /dev/vdb"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    const auto is_file = [&](const MountEntry& m) {
      asked.push_back(m.mount_point);
      return files.contains(m.mount_point);
    };
    std::vector<std::string> got;
    for (const auto& v : SelectVolumes(ParseMountinfo(c.mountinfo), block, is_file)) {
      got.push_back(v.mount_point + " " + v.device);
    }
    EXPECT_EQ(got, c.volumes) << c.name;
    for (const auto& point : asked) {
      EXPECT_EQ(c.mountinfo.find(" / " + point + " "), std::string::npos)
          << c.name << ": asked whether the root mount at " << point << " is a file";
    }
  }
}

TEST(DiskstatsTest, CountersByDeviceNumber) {
  const std::string text =
      " 254       0 vda 1000 10 20000 300 2000 20 40000 600 0 700 900\n"
      " 254       1 vda1 900 9 18000 280 1900 19 38000 580 1 650 860 0 0 0 0 12 34\n"
      "short 1 2\n";
  auto stats = ParseDiskstats(text);
  ASSERT_EQ(stats.size(), 2u);
  const auto& p = stats.at(DeviceId{254, 1});
  EXPECT_EQ(p.name, "vda1");
  EXPECT_EQ(p.read_count, 900u);
  EXPECT_EQ(p.merged_read_count, 9u);
  EXPECT_EQ(p.read_bytes, 18000u * 512);
  EXPECT_EQ(p.read_time_ms, 280u);
  EXPECT_EQ(p.write_count, 1900u);
  EXPECT_EQ(p.merged_write_count, 19u);
  EXPECT_EQ(p.write_bytes, 38000u * 512);
  EXPECT_EQ(p.write_time_ms, 580u);
  EXPECT_EQ(p.ios_in_progress, 1u);
  EXPECT_EQ(p.io_time_ms, 650u);
  EXPECT_EQ(p.weighted_io_ms, 860u);
}

TEST(VolumeUsageTest, FreeCountsEveryFreeBlock) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  const struct {
    std::uint64_t blocks, free_blocks, size;
    std::uint64_t total, free;
    double used_percent;
  } cases[] = {
      {100 * kGiB / 4096, 25 * kGiB / 4096, 4096, 100 * kGiB, 25 * kGiB, 75},
      {0, 0, 4096, 0, 0, 0},
      {10, 10, 1024, 10240, 10240, 0},
  };
  for (const auto& c : cases) {
    auto u = UsageFromBlocks(c.blocks, c.free_blocks, c.size);
    EXPECT_EQ(u.total, c.total);
    EXPECT_EQ(u.free, c.free);
    EXPECT_EQ(u.used, c.total - c.free);
    EXPECT_DOUBLE_EQ(u.used_percent, c.used_percent);
  }
}

}  // namespace
}  // namespace agent::platform::linux
