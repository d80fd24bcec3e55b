#include "platform/linux/proc_readers.h"
#include "platform/linux/volumes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "platform/child_process.h"

#include "platform/host.h"
#include "platform/processes.h"
#include "platform/system_stats.h"
#include "platform/volumes.h"
#include "runtime/task.h"

extern char** environ;

namespace agent::platform::linux {
namespace {

const std::filesystem::path kFixture = std::filesystem::path(AGENT_SOURCE_DIR) / "tests/platform/fixtures/proc";

// Gives readers blocked on a FIFO without a writer their end of file: a writer that opens and
// closes releases them.
void ReleaseFifo(const std::filesystem::path& fifo) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5); std::chrono::steady_clock::now() < until;) {
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) {
      ::close(writer);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Threads that are running something: parked workers of `threads` wait for the next task.
std::size_t BusyThreads(const runtime::SystemThreads& threads) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n - std::min(n, threads.ParkedWorkers());
}

TEST(ProcFixtureTest, SystemStatsFromTheTree) {
  ProcSystemStats stats(kFixture);
  double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto cpu = stats.TotalCpuTimes();
  ASSERT_TRUE(cpu) << cpu.error().message;
  EXPECT_DOUBLE_EQ(cpu->user, 10132153 * tick);
  EXPECT_DOUBLE_EQ(cpu->idle, 46828483 * tick);
  auto memory = stats.Memory();
  ASSERT_TRUE(memory);
  EXPECT_DOUBLE_EQ(memory->used_percent, 75);
  auto net = stats.Network();
  ASSERT_TRUE(net);
  EXPECT_EQ(net->at("eth0").bytes_recv, 12345678901u);
  EXPECT_EQ(net->at("lo").bytes_sent, 1000u);
  auto uptime = stats.Uptime();
  ASSERT_TRUE(uptime);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*uptime).count(), 350735);
  EXPECT_EQ(stats.LogicalCpuCount().value(), 2);

  ProcSystemStats missing(kFixture / "nothing-here");
  auto failed = missing.Memory();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ENOENT);
}

TEST(ProcFixtureTest, ProcessesFromTheTree) {
  runtime::SystemThreads threads;
  ProcProcesses processes(threads, kFixture);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

  auto pids = processes.Pids();
  ASSERT_TRUE(pids);
  std::sort(pids->begin(), pids->end());
  EXPECT_EQ(*pids, (std::vector<Pid>{1, 2, 4242}));

  EXPECT_EQ(processes.Name(4242).value(), "my (odd) proc");
  EXPECT_EQ(processes.Name(1).value(), "systemd-journald");
  EXPECT_EQ(processes.Parent(4242).value(), 1);
  EXPECT_EQ(processes.CommandLine(4242).value(), "/usr/bin/odd --flag two words");
  EXPECT_EQ(processes.CommandLine(2).value(), "");
  EXPECT_EQ(processes.StartTimeMs(4242).value(), 1062191376000 + 12345 * 1000 / ticks);
  EXPECT_DOUBLE_EQ(processes.CpuTimes(4242).value().Total(), 400.0 / static_cast<double>(ticks));
  EXPECT_EQ(processes.ResidentBytes(4242).value(), 512 * page);
  float expected_percent = 100 * static_cast<float>(512 * page) / static_cast<float>(16384000ull * 1024);
  EXPECT_DOUBLE_EQ(processes.MemoryPercent(4242).value(), static_cast<double>(expected_percent));
  EXPECT_TRUE(processes.Exists(4242).value());
  EXPECT_FALSE(processes.Exists(999).value());

  // A process that is gone is an ordinary outcome with its own code.
  for (auto error : {processes.Name(999).error(), processes.CommandLine(999).error(),
                     processes.CpuTimes(999).error()}) {
    EXPECT_EQ(error.code, ESRCH) << error.message;
  }

  auto table = processes.Snapshot();
  ASSERT_TRUE(table);
  ASSERT_EQ(table->processes.size(), 3u);
  EXPECT_EQ(table->processes.at(4242).name, "my (odd) proc");
  // A pass takes names as the kernel keeps them; Name() gives the whole one.
  EXPECT_EQ(table->processes.at(1).name, "systemd-journal");

  auto lines = processes.CommandLines(std::chrono::seconds(10));
  ASSERT_TRUE(lines) << lines.error().message;
  std::sort(lines->begin(), lines->end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0].command_line, "/lib/systemd/systemd-journald");
  EXPECT_EQ((*lines)[1].command_line, std::nullopt);  // kernel thread
  EXPECT_EQ((*lines)[2].command_line, "/usr/bin/odd --flag two words");
}

TEST(ProcFixtureTest, VolumesFromTheTree) {
  runtime::SystemThreads threads;
  MountVolumes volumes(threads, kFixture);
  auto partitions = volumes.Partitions();
  ASSERT_TRUE(partitions) << partitions.error().message;
  std::vector<std::string> points;
  for (const auto& v : *partitions) points.push_back(v.mount_point);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/data disk", "/mnt/share"}));
  auto io = volumes.IoCounters(std::chrono::seconds(10));
  ASSERT_TRUE(io);
  EXPECT_EQ(io->at((*partitions)[0].id).name, "vda1");
  EXPECT_EQ(io->at((*partitions)[1].id).name, "vdb");
  EXPECT_FALSE(io->contains((*partitions)[2].id));
}

// A mount table that is a plain file (a fixture, not the kernel's) gives no change notice, so
// every call reads it again.
TEST(ProcFixtureTest, VolumesFollowAChangedPlainMountTable) {
  auto root = std::filesystem::temp_directory_path() / ("platform-mounts-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::copy(kFixture, root, std::filesystem::copy_options::recursive);
  struct Cleanup {
    std::filesystem::path root;
    ~Cleanup() { std::filesystem::remove_all(root); }
  } cleanup{root};
  runtime::SystemThreads threads;
  MountVolumes volumes(threads, root);
  auto points = [&] {
    std::vector<std::string> out;
    for (const auto& v : volumes.Partitions().value_or(std::vector<Volume>{})) out.push_back(v.mount_point);
    return out;
  };
  EXPECT_EQ(points(), (std::vector<std::string>{"/", "/data disk", "/mnt/share"}));
  const auto table = root / "self" / "mountinfo";
  std::string kept;
  {
    std::ifstream in(table);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" / / ") != std::string::npos) kept += line + "\n";
    }
  }
  ASSERT_FALSE(kept.empty());
  std::ofstream(table, std::ios::trunc) << kept;
  EXPECT_EQ(points(), (std::vector<std::string>{"/"}));
}

// Set in the copy of the test binary that runs in a private mount namespace of its own.
constexpr const char* kPrivateMountsVariable = "AGENT_TEST_PRIVATE_MOUNTS";
constexpr int kNoPrivateMounts = 77;  // exit status of that copy when it may not mount

// The kernel's table is kept open and read again only after a change: what a long-lived reader
// answers must match what a new reader reads, also after the table changed. The change is made
// in a private mount namespace (a file system mounted over "/", which is always a volume), by a
// fresh copy of this test binary, so that nothing outside the test sees it. Without the right
// to make one the test is skipped with the reason.
TEST(LiveProcTest, VolumesKeptBetweenCallsMatchAFreshRead) {
  const auto names = [](const Result<std::vector<Volume>>& volumes) {
    std::vector<std::string> out;
    for (const auto& v : volumes.value_or(std::vector<Volume>{})) out.push_back(v.device + " " + v.mount_point + " " + v.fs_type);
    return out;
  };
  if (std::getenv(kPrivateMountsVariable) != nullptr) {
    runtime::SystemThreads threads;
    MountVolumes kept(threads);
    const auto before = names(kept.Partitions());
    ASSERT_FALSE(before.empty());
    for (int i = 0; i < 2; ++i) {
      MountVolumes fresh(threads);
      EXPECT_EQ(names(kept.Partitions()), names(fresh.Partitions()));
    }
    if (::mount("agent-test", "/", "tmpfs", 0, "size=64k") != 0) {
      std::fprintf(stderr, "cannot mount in the private namespace: %s\n", std::strerror(errno));
      std::_Exit(kNoPrivateMounts);
    }
    MountVolumes fresh(threads);
    const auto after = names(fresh.Partitions());
    EXPECT_NE(after, before);
    EXPECT_NE(std::find(after.begin(), after.end(), "agent-test / tmpfs"), after.end());
    EXPECT_EQ(names(kept.Partitions()), after) << "the kept table was not read again after the change";
    return;
  }

  // Everything the child needs is made before the fork: between fork and exec it only makes
  // system calls.
  const std::string filter = std::string("--gtest_filter=") + ::testing::UnitTest::GetInstance()->current_test_suite()->name() +
                             "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string variable = std::string(kPrivateMountsVariable) + "=1";
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char* step = "unshare";
    if (::unshare(CLONE_NEWNS) == 0) {
      step = "making the mounts private";
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        step = "exec";
        ::execve(argv[0], argv.data(), envp.data());
      }
    }
    const int error = errno;
    (void)!::write(report[1], step, std::strlen(step));
    (void)!::write(report[1], ": ", 2);
    const char* text = ::strerrordesc_np(error);
    (void)!::write(report[1], text, std::strlen(text));
    ::_exit(kNoPrivateMounts);
  }
  ::close(report[1]);
  std::string why;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) why.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoPrivateMounts) {
    GTEST_SKIP() << "no private mount namespace for the change (needs CAP_SYS_ADMIN): "
                 << (why.empty() ? "mount refused" : why);
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy in the private mount namespace failed (its output is above)";
}

// The same readers on the running system, with facts the test knows about itself.
TEST(LiveProcTest, OwnProcessAndHost) {
  runtime::SystemThreads threads;
  auto processes = NewProcesses(threads);
  const Pid self = OwnPid();
  EXPECT_EQ(processes->Name(self).value(), "test_platform");
  EXPECT_EQ(processes->Parent(self).value(), ::getppid());
  EXPECT_NE(processes->CommandLine(self).value().find("test_platform"), std::string::npos);
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  auto started = processes->StartTimeMs(self).value();
  EXPECT_LE(started, now_ms + 1000);
  EXPECT_GT(started, now_ms - 3600 * 1000);
  EXPECT_GT(processes->ResidentBytes(self).value(), 0u);
  EXPECT_GT(processes->MemoryPercent(self).value(), 0);

  auto before = processes->Snapshot();
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->processes.contains(self));
  auto lines = processes->CommandLines(std::chrono::seconds(30));
  ASSERT_TRUE(lines) << lines.error().message;
  auto mine = std::find_if(lines->begin(), lines->end(), [&](const auto& e) { return e.pid == self; });
  ASSERT_NE(mine, lines->end());
  EXPECT_NE(mine->command_line.value_or("").find("test_platform"), std::string::npos);

  // Burn a little CPU so the second table differs from the first.
  volatile double sink = 0;
  for (int i = 0; i < 20000000; ++i) sink = sink + i;
  auto after = processes->Snapshot();
  ASSERT_TRUE(after);
  auto usage = CpuPercentBetween(*before, *after);
  auto own = std::find_if(usage.begin(), usage.end(), [&](const auto& u) { return u.pid == self; });
  ASSERT_NE(own, usage.end());
  EXPECT_GT(own->percent, 0);

  auto stats = NewSystemStats();
  ASSERT_TRUE(stats->TotalCpuTimes());
  ASSERT_TRUE(stats->Memory());
  ASSERT_TRUE(stats->Network());
  ASSERT_TRUE(stats->Uptime());
  EXPECT_GT(stats->LogicalCpuCount().value(), 0);

  auto volumes = NewVolumes(threads);
  auto partitions = volumes->Partitions();
  ASSERT_TRUE(partitions);
  auto root = std::find_if(partitions->begin(), partitions->end(), [](const auto& v) { return v.mount_point == "/"; });
  ASSERT_NE(root, partitions->end());
  auto space = volumes->Usage("/");
  ASSERT_TRUE(space) << space.error().message;
  EXPECT_GT(space->total, 0u);
  EXPECT_TRUE(volumes->IoCounters(std::chrono::seconds(10)));
  EXPECT_FALSE(volumes->Usage("/no/such/mount/point"));
}

// The count lists the pids again only when the kernel's marks (tasks made, tasks alive) have
// moved since the last count; without the marks it lists every time.
TEST(ProcFixtureTest, ProcessCountListsAgainOnlyWhenTasksCameOrWent) {
  auto root = std::filesystem::temp_directory_path() / ("platform-count-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "1");
  const auto write = [&](const std::string& name, const std::string& text) { std::ofstream(root / name) << text; };
  const auto marks = [&](int forks, int alive) {
    write("stat", "btime 1\nprocesses " + std::to_string(forks) + "\n");
    write("loadavg", "0.00 0.00 0.00 1/" + std::to_string(alive) + " 99\n");
  };
  runtime::SystemThreads threads;
  ProcProcesses processes(threads, root);
  marks(10, 1);
  EXPECT_EQ(processes.Count().value(), 1u);
  std::filesystem::create_directories(root / "2");  // as if the marks had been read just before
  EXPECT_EQ(processes.Count().value(), 1u) << "marks unchanged: the last count holds";
  marks(11, 2);
  EXPECT_EQ(processes.Count().value(), 2u) << "a task was made";
  std::filesystem::remove(root / "1");
  marks(11, 1);
  EXPECT_EQ(processes.Count().value(), 1u) << "a task was released";
  std::filesystem::remove(root / "loadavg");
  std::filesystem::create_directories(root / "3");
  EXPECT_EQ(processes.Count().value(), 2u) << "no marks: listed every time";
  EXPECT_EQ(processes.Count().value(), processes.Pids()->size());
  std::filesystem::remove_all(root);
}

TEST(ProcFixtureTest, CommandLinePassGivesUpAtItsLimit) {
  // A FIFO without a writer blocks open() the way a stuck process's cmdline can block a read.
  auto root = std::filesystem::temp_directory_path() / ("platform-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "77");
  auto fifo = root / "77" / "cmdline";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  runtime::SystemThreads threads;
  ProcProcesses processes(threads, root);
  auto started = std::chrono::steady_clock::now();
  auto lines = processes.CommandLines(std::chrono::milliseconds(100));
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().code, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // While the pass hangs, later passes are refused rather than stacked up.
  auto again = processes.CommandLines(std::chrono::milliseconds(100));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().code == EBUSY || again.error().code == ETIMEDOUT) << again.error().message;
  // Release the abandoned pass, take the FIFO away, and wait until passes are taken again.
  ReleaseFifo(fifo);
  std::filesystem::remove(fifo);
  bool released = false;
  for (auto until = started + std::chrono::seconds(30); !released && std::chrono::steady_clock::now() < until;) {
    released = processes.CommandLines(std::chrono::seconds(5)).has_value();
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(released);
  std::filesystem::remove_all(root);
}

TEST(ProcFixtureTest, NameReadsOfAStuckCommandLineAreBoundedAndParkOneThreadAtMost) {
  // A name of 15 bytes may have been cut, so the command line is read for the full name; a
  // FIFO without a writer blocks that read the way a process in a bad state can.
  auto root = std::filesystem::temp_directory_path() / ("platform-names-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "78");
  std::ofstream(root / "stat") << "cpu  1 2 3 4 5 6 7 8 0 0\nbtime 1700000000\n";
  std::ofstream(root / "78" / "stat")
      << "78 (long-process-na) S 1 78 78 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 1 0 12345 10000000 512 "
         "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";
  const auto fifo = root / "78" / "cmdline";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Cleanup {
    std::filesystem::path root, fifo;
    ~Cleanup() {
      ReleaseFifo(fifo);
      std::filesystem::remove_all(root);
    }
  } cleanup{root, fifo};

  runtime::SystemThreads threads;
  ProcProcesses processes(threads, root, std::chrono::milliseconds(100));
  // Asks on a thread of its own, so a read that never returns fails the test instead of hanging it.
  const auto name_within = [&](std::chrono::seconds deadline) -> std::optional<Result<std::string>> {
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto future = answer->get_future();
    std::thread([&processes, answer] { answer->set_value(processes.Name(78)); }).detach();
    if (future.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return future.get();
  };

  // A sanitizer starts a helper thread of its own with the first thread of the process; one
  // thread started and ended before counting keeps it out of the count.
  std::thread([] {}).join();
  const std::size_t threads_before = BusyThreads(threads);
  for (int tick = 0; tick < 5; ++tick) {
    SCOPED_TRACE(tick);
    auto name = name_within(std::chrono::seconds(20));
    ASSERT_TRUE(name.has_value()) << "the name read did not return";
    ASSERT_TRUE(*name) << (*name).error().message;
    EXPECT_EQ(**name, "long-process-na");  // the name as the kernel keeps it
  }
  // The stuck read parks one thread, not one per call (the askers end once answered).
  bool one_parked = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !one_parked && std::chrono::steady_clock::now() < until;) {
    one_parked = BusyThreads(threads) <= threads_before + 1;
    if (!one_parked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(one_parked) << BusyThreads(threads) << " threads, " << threads_before << " before";
  auto snapshot = processes.Snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->processes.at(78).name, "long-process-na");
  auto line = processes.CommandLine(78);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().code == EBUSY || line.error().code == ETIMEDOUT) << line.error().message;

  // Once the read comes back, the full name is read again.
  ReleaseFifo(fifo);
  std::filesystem::remove(fifo);
  std::ofstream(fifo, std::ios::binary) << std::string("/usr/bin/long-process-name\0--flag\0", 34);
  bool full = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); !full && std::chrono::steady_clock::now() < until;) {
    full = processes.Name(78).value_or("") == "long-process-name";
    if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(full);
}

// A pass over all processes reads no command line, so processes whose command lines are stuck
// cannot push it over its limit; their names stay as the kernel cut them.
TEST(ProcFixtureTest, APassReadsNoCommandLine) {
  auto root = std::filesystem::temp_directory_path() / ("platform-pass-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "80");
  std::ofstream(root / "stat") << "cpu  1 2 3 4 5 6 7 8 0 0\nbtime 1700000000\n";
  std::ofstream(root / "80" / "stat")
      << "80 (long-process-na) S 1 80 80 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 1 0 12345 10000000 512 "
         "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";
  const auto fifo = root / "80" / "cmdline";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Cleanup {
    std::filesystem::path root;
    ~Cleanup() { std::filesystem::remove_all(root); }
  } cleanup{root};

  runtime::SystemThreads threads;
  ProcProcesses processes(threads, root, std::chrono::milliseconds(50));
  auto snapshot = processes.Snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->processes.at(80).name, "long-process-na");
  // A read of the command line would still wait on the FIFO, so a writer could open it (and
  // closing it again ends that read).
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_LT(writer, 0) << "the pass started a read of the command line";
  if (writer >= 0) ::close(writer);
}

// The kernel's boot time follows the wall clock when it is stepped; start times read after a
// step follow it too, while the pass still knows each process as the same one.
TEST(ProcFixtureTest, StartTimesFollowAClockStep) {
  auto root = std::filesystem::temp_directory_path() / ("platform-boot-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "81");
  struct Cleanup {
    std::filesystem::path root;
    ~Cleanup() { std::filesystem::remove_all(root); }
  } cleanup{root};
  const auto write_boot = [&](std::int64_t btime) {
    std::ofstream(root / "stat.part") << "cpu  1 2 3 4 5 6 7 8 0 0\nbtime " << btime << "\n";
    std::filesystem::rename(root / "stat.part", root / "stat");
  };
  const auto write_cpu = [&](int utime) {
    std::ofstream(root / "81" / "stat")
        << "81 (worker) S 1 81 81 0 -1 4194560 100 0 0 0 " << utime
        << " 0 0 0 20 0 1 0 500 10000000 512 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";
  };
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const std::int64_t started = 500 * 1000 / ticks;  // ms after boot

  write_boot(1700000000);
  write_cpu(100);
  runtime::SystemThreads threads;
  ProcProcesses processes(threads, root);
  auto before = processes.Snapshot();
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_EQ(before->processes.at(81).start_time_ms, 1700000000000 + started);
  EXPECT_EQ(processes.StartTimeMs(81).value_or(0), 1700000000000 + started);

  // The clock is set a day forwards; the process runs on.
  write_boot(1700086400);
  write_cpu(100 + ticks);
  auto after = processes.Snapshot();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->processes.at(81).start_time_ms, 1700086400000 + started);
  EXPECT_EQ(processes.StartTimeMs(81).value_or(0), 1700086400000 + started);
  const auto usage = CpuPercentBetween(*before, *after);
  ASSERT_EQ(usage.size(), 1u) << "the step made the process look replaced";
  EXPECT_EQ(usage[0].pid, 81);
}

TEST(ProcFixtureTest, KernelThreadNamesNeedNoCommandLine) {
  // A kernel thread's command line is empty on a real system; the fixture gives it one, so a
  // name taken from it would show that it was read.
  auto root = std::filesystem::temp_directory_path() / ("platform-kthread-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "79");
  struct Cleanup {
    std::filesystem::path root;
    ~Cleanup() { std::filesystem::remove_all(root); }
  } cleanup{root};
  std::ofstream(root / "stat") << "cpu  1 2 3 4 5 6 7 8 0 0\nbtime 1700000000\n";
  std::ofstream(root / "79" / "stat")
      << "79 (rcu_exp_par_gp_) I 2 0 0 0 -1 69238880 0 0 0 0 250 150 0 0 20 0 1 0 12345 0 0 "
         "18446744073709551615 0 0 0 0 0 0 0 2147483647 0 0 0 0 17 1 0 0 0 0 0\n";
  std::ofstream(root / "79" / "cmdline", std::ios::binary) << std::string("/usr/bin/rcu_exp_par_gp_kthread_worker\0", 38);
  runtime::SystemThreads threads;
  ProcProcesses processes(threads, root);
  EXPECT_EQ(processes.Name(79).value_or(""), "rcu_exp_par_gp_");
  auto snapshot = processes.Snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->processes.at(79).name, "rcu_exp_par_gp_");
}

TEST(LiveProcTest, CpuPercentOverAnInterval) {
  runtime::SystemThreads threads;
  auto processes = NewProcesses(threads);
  auto busy = ChildProcess::Start(ChildSpec{.argv = {"/bin/sh", "-c", "while :; do :; done"}});
  ASSERT_TRUE(busy) << busy.error().message;
  auto percent = MeasureCpuPercent(*processes, (*busy)->pid(), std::chrono::milliseconds(300));
  ASSERT_TRUE(percent) << percent.error().message;
  EXPECT_GT(*percent, 0);
  EXPECT_LT(*percent, 100 * std::thread::hardware_concurrency() + 50);

  std::stop_source stop;
  stop.request_stop();
  auto stopped = MeasureCpuPercent(*processes, (*busy)->pid(), std::chrono::seconds(60), stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, ECANCELED);

  ASSERT_TRUE((*busy)->Kill());
  Pid gone = (*busy)->pid();
  (*busy)->Wait();
  auto vanished = MeasureCpuPercent(*processes, gone, std::chrono::milliseconds(1));
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().code, ESRCH);

  SelfUsage self(*processes);
  EXPECT_EQ(self.CpuPercent().value(), 0);  // first reading: baseline only
  EXPECT_TRUE(self.CpuPercent());
  EXPECT_GT(self.ResidentBytes().value(), 0u);
}

TEST(CpuUsageTest, MeterAndTables) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  CpuPercentMeter meter;
  EXPECT_EQ(meter.Next(5.0, t0), 0);                                // baseline only
  EXPECT_DOUBLE_EQ(meter.Next(35.0, t0 + std::chrono::seconds(60)), 50);  // 30 s of CPU in 60 s
  EXPECT_EQ(meter.Next(40.0, t0 + std::chrono::seconds(60)), 0);  // no time passed

  ProcessTable before{t0, {{1, {1, 0, "a", 10, 1000, 0}}, {2, {2, 0, "b", 5, 2000, 0}}, {3, {3, 0, "c", 1, 3000, 0}}}};
  ProcessTable after{t0 + std::chrono::seconds(10),
                     {{1, {1, 0, "a", 30, 1000, 0}}, {2, {2, 0, "new", 1, 9999, 0}}, {4, {4, 0, "d", 3, 4000, 0}}}};
  auto usage = CpuPercentBetween(before, after);
  // pid 2 was reused and 3 ended, 4 is new: only pid 1 is measured.
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].pid, 1);
  EXPECT_DOUBLE_EQ(usage[0].percent, 200);

  // Start times counted from a boot time that a clock step moved: the same processes.
  ProcessTable stepped = after;
  stepped.start_time_base_ms = 86400000;
  for (auto& [pid, sample] : stepped.processes) sample.start_time_ms += 86400000;
  usage = CpuPercentBetween(before, stepped);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].pid, 1);
  stepped.start_time_base_ms = 0;
  EXPECT_TRUE(CpuPercentBetween(before, stepped).empty()) << "moved start times without a moved base";
}

}  // namespace
}  // namespace agent::platform::linux
