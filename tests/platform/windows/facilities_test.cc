#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/build_info.h"
#include "platform/child_process.h"
#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/pid_lock.h"
#include "platform/processes.h"
#include "platform/signals.h"
#include "platform/system_stats.h"
#include "platform/time_zone.h"
#include "platform/volumes.h"
#include "support/temp_dir.h"

namespace agent::platform {
namespace {

using namespace std::chrono_literals;

std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(WindowsFacilities, BuildNames) {
  EXPECT_EQ(OsName(), "windows");
  EXPECT_EQ(ArchName(), "amd64");
}

TEST(WindowsFacilities, DigestsMatchKnownVectors) {
  EXPECT_EQ(Hex(*Sha256Digest("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(*Md5Digest("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Hex(*Md5Digest("abc")), "900150983cd24fb0d6963f7d28e17f72");
  // RFC 4231 test case 2, and an empty key.
  EXPECT_EQ(Hex(*HmacSha256Digest("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(*HmacSha256Digest("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(WindowsFacilities, SystemCounters) {
  auto stats = NewSystemStats();
  auto cpu = stats->TotalCpuTimes();
  ASSERT_TRUE(cpu) << cpu.error().message;
  EXPECT_GT(cpu->user + cpu->system + cpu->idle, 0);
  EXPECT_GE(cpu->system, 0);
  auto memory = stats->Memory();
  ASSERT_TRUE(memory) << memory.error().message;
  EXPECT_GT(memory->total, 0u);
  EXPECT_LE(memory->available, memory->total);
  EXPECT_GE(memory->used_percent, 0);
  EXPECT_LE(memory->used_percent, 100);
  EXPECT_TRUE(stats->Network());
  auto uptime = stats->Uptime();
  ASSERT_TRUE(uptime);
  EXPECT_GT(uptime->count(), 0);
  EXPECT_GE(stats->LogicalCpuCount().value_or(0), 1);
}

TEST(WindowsFacilities, OwnProcessAsTheProcessListShowsIt) {
  runtime::SystemThreads threads;
  auto processes = NewProcesses(threads);
  const Pid self = OwnPid();
  auto pids = processes->Pids();
  ASSERT_TRUE(pids) << pids.error().message;
  EXPECT_NE(std::find(pids->begin(), pids->end(), self), pids->end());
  EXPECT_EQ(processes->Exists(self), true);
  EXPECT_EQ(processes->Name(self), "test_platform.exe");
  auto parent = processes->Parent(self);
  ASSERT_TRUE(parent);
  EXPECT_NE(*parent, self);
  auto command_line = processes->CommandLine(self);
  ASSERT_TRUE(command_line) << command_line.error().message;
  EXPECT_NE(command_line->find("test_platform"), std::string::npos) << *command_line;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto started = processes->StartTimeMs(self);
  ASSERT_TRUE(started);
  EXPECT_LE(*started, now_ms + 1000);
  EXPECT_GT(*started, now_ms - 3600 * 1000);
  EXPECT_GT(processes->ResidentBytes(self).value_or(0), 0u);
  auto percent = processes->MemoryPercent(self);
  ASSERT_TRUE(percent);
  EXPECT_GT(*percent, 0);
  auto table = processes->Snapshot();
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->processes.count(self));
  EXPECT_EQ(table->processes.at(self).name, "test_platform.exe");
  auto lines = processes->CommandLines(30s);
  ASSERT_TRUE(lines) << lines.error().message;
  EXPECT_TRUE(std::any_of(lines->begin(), lines->end(), [&](const CommandLineEntry& e) {
    return e.pid == self && e.command_line && e.command_line->find("test_platform") != std::string::npos;
  }));
}

TEST(WindowsFacilities, ProcessesThatDoNotExist) {
  runtime::SystemThreads threads;
  auto processes = NewProcesses(threads);
  // Windows pids are multiples of 4; this one is never handed out.
  const Pid none = 0x7ffffff3;
  EXPECT_EQ(processes->Exists(none), false);
  EXPECT_FALSE(ProcessAlive(none));
  auto name = processes->Name(none);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().code, ESRCH);
  auto times = processes->CpuTimes(none);
  ASSERT_FALSE(times);
  EXPECT_EQ(times.error().code, ESRCH);
}

TEST(WindowsFacilities, HostFacts) {
  auto user = CurrentUserName();
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_NE(user->find('\\'), std::string::npos) << *user;  // DOMAIN\account
  auto host = HostName();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->empty());
  EXPECT_GE(OwnThreadCount(), 1);
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->ends_with("test_platform.exe")) << *exe;
  EXPECT_TRUE(ProcessAlive(OwnPid()));
  auto interfaces = NetworkInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().message;
  for (const auto& i : *interfaces) {
    for (const auto& a : i.addresses) EXPECT_FALSE(a.ip.empty());
  }
}

TEST(WindowsFacilities, DrivesAndTheirSpace) {
  runtime::SystemThreads threads;
  auto volumes = NewVolumes(threads);
  auto partitions = volumes->Partitions();
  ASSERT_TRUE(partitions) << partitions.error().message;
  ASSERT_FALSE(partitions->empty());
  for (const auto& v : *partitions) {
    EXPECT_EQ(v.mount_point.size(), 2u) << v.mount_point;  // a drive name such as C:
    EXPECT_EQ(v.mount_point[1], ':');
    EXPECT_EQ(v.device, v.mount_point);
  }
  auto usage = volumes->Usage(partitions->front().mount_point);
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_GT(usage->total, 0u);
  EXPECT_LE(usage->free, usage->total);
  EXPECT_EQ(usage->used, usage->total - usage->free);
  EXPECT_FALSE(volumes->Usage("Q:"));
}

TEST(WindowsFacilities, PathSyntax) {
  const struct {
    const char* path;
    bool absolute;
  } cases[] = {
      {"C:\\agent", true}, {"c:/agent", true},     {"\\\\server\\share", true}, {"C:agent", false},
      {"agent", false},    {"\\agent", false},     {"", false},                 {"..\\agent", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
  EXPECT_EQ(SearchPathSeparator(), ';');
}

TEST(WindowsFacilities, FilesAndEnvironment) {
  agent::testing::TempDir dir("files");
  const std::string path = (dir.Fs() / "data.bin").string();
  ASSERT_TRUE(WriteWholeFile(path, std::string("a\0b\r\n", 5), 0600));
  EXPECT_EQ(ReadWholeFile(path), std::string("a\0b\r\n", 5));
  ASSERT_TRUE(WriteWholeFile(path, "short", 0600));
  EXPECT_EQ(ReadWholeFile(path), "short");
  EXPECT_TRUE(IsExecutableFile(path));
  EXPECT_FALSE(IsExecutableFile(dir.Fs().string()));
  auto missing = ReadWholeFile((dir.Fs() / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_TRUE(missing.error().message.starts_with("open ")) << missing.error().message;

  ASSERT_TRUE(SetEnv("AGENT_WINDOWS_TEST", "value"));
  EXPECT_EQ(GetEnv("AGENT_WINDOWS_TEST"), "value");
  ASSERT_TRUE(UnsetEnv("AGENT_WINDOWS_TEST"));
  EXPECT_EQ(GetEnv("AGENT_WINDOWS_TEST"), std::nullopt);
}

TEST(WindowsFacilities, PidLockFile) {
  agent::testing::TempDir dir("lock");
  const std::string path = (dir.Fs() / "vynAgent.pid").string();
  auto relative = PidLockFile::Create("vynAgent.pid");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, kLockNotAbsolute);

  auto lock = PidLockFile::Create(path);
  ASSERT_TRUE(lock);
  const std::string self_line = std::to_string(OwnPid()) + "\n";
  const struct {
    const char* name;
    std::optional<std::string> before;  // absent: no file
  } takeovers[] = {
      {"no file", std::nullopt},
      {"no number", "garbage\n"},
      {"negative", "-5\n"},
      {"dead process", "2147483635\n"},
      {"the caller itself", self_line},
  };
  for (const auto& c : takeovers) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.before) {
      ASSERT_TRUE(WriteWholeFile(path, *c.before, 0644));
    }
    auto locked = lock->TryLock();
    ASSERT_TRUE(locked) << locked.error().message;
    EXPECT_EQ(ReadWholeFile(path), self_line);
    EXPECT_EQ(lock->GetOwner(), OwnPid());
  }

  // A live process named in the file keeps the lock.
  ChildSpec sleeper;
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  sleeper.argv = {std::filesystem::path(system).string() + "\\cmd.exe", "/c", "for /l %i in (1,0,2) do @rem"};
  auto child = ChildProcess::Start(sleeper);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(WriteWholeFile(path, std::to_string((*child)->pid()) + "\n", 0644));
  auto refused = lock->TryLock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kLockedByOther);
  EXPECT_EQ(lock->GetOwner(), (*child)->pid());
  ASSERT_TRUE((*child)->Kill());
  (*child)->Wait();
  auto dead = lock->GetOwner();
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().message, kLockDeadOwner);
}

TEST(WindowsFacilities, TimeZonesOfTheSystemDatabase) {
  using namespace std::chrono;
  const auto at = [](int y, unsigned m, unsigned d, int h) {
    return SysSeconds{sys_days{year{y} / month{m} / day{d}}.time_since_epoch() + hours{h}};
  };
  const struct {
    const char* zone;
    SysSeconds instant;
    hours offset;
  } cases[] = {
      {"UTC", at(2024, 6, 1, 0), 0h},
      {"Asia/Shanghai", at(2024, 1, 15, 0), 8h},
      {"Asia/Shanghai", at(2024, 7, 15, 0), 8h},
      {"America/New_York", at(2024, 1, 15, 12), -5h},
      {"America/New_York", at(2024, 7, 15, 12), -4h},
      {"Europe/Berlin", at(2024, 1, 15, 12), 1h},
      {"Europe/Berlin", at(2024, 7, 15, 12), 2h},
  };
  for (const auto& c : cases) {
    auto zone = LocateZone(c.zone);
    ASSERT_TRUE(zone) << c.zone << ": " << zone.error().message;
    const ZoneSpan span = (*zone)->get_info(c.instant);
    EXPECT_EQ(span.offset, c.offset) << c.zone;
    EXPECT_LE(span.begin, c.instant);
    EXPECT_GT(span.end, c.instant);
  }
  // Daylight saving time in New York began on 2024-03-10 at 02:00 local, 07:00 UTC.
  auto new_york = LocateZone("America/New_York");
  ASSERT_TRUE(new_york);
  EXPECT_EQ((*new_york)->get_info(at(2024, 3, 12, 0)).begin, at(2024, 3, 10, 7));
  EXPECT_EQ((*new_york)->get_info(at(2024, 3, 1, 0)).end, at(2024, 3, 10, 7));
  EXPECT_FALSE(LocateZone("Nowhere/Atlantis"));
  EXPECT_TRUE(CurrentZone());
}

TEST(WindowsFacilities, SignalNames) {
  EXPECT_EQ(AsyncSignals(), std::vector<int>{2});
  EXPECT_EQ(SignalDescription(2), "Interrupt");
  EXPECT_EQ(SignalDescription(15), "Terminated");
  EXPECT_EQ(SignalDescription(20), "");
}

}  // namespace
}  // namespace agent::platform
