#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/build_info.h"
#include "platform/child_process.h"
#include "platform/crypto.h"
#include "platform/hardening.h"
#include "platform/host.h"
#include "platform/pid_lock.h"
#include "platform/signals.h"
#include "platform/thread.h"

namespace agent::platform {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Algorithms are resolved once and shared: results must not depend on what ran before them or
// beside them (keys of one call never leak into another).
TEST(CryptoTest, DigestsMatchKnownVectorsInAnyOrderAndFromManyThreads) {
  const struct {
    std::string key;  // "-" for a plain SHA-256, "md5" for MD5
    std::string data;
    std::string hex;
  } cases[] = {
      {"-", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      // RFC 4231 test case 2, an empty key, and a key longer than a block (RFC 4231 case 6).
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  auto run = [&](const auto& c) {
    if (c.key == "-") return Hex(*Sha256Digest(c.data));
    if (c.key == "md5") return Hex(*Md5Digest(c.data));
    return Hex(*HmacSha256Digest(c.key, c.data));
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) EXPECT_EQ(run(c), c.hex) << c.data;
  }
  std::vector<std::string> mismatches[4];
  {
    std::vector<std::jthread> threads;
    for (auto& found : mismatches) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          for (const auto& c : cases) {
            if (run(c) != c.hex) found.push_back(c.data);
          }
        }
      });
    }
  }
  for (const auto& found : mismatches) EXPECT_TRUE(found.empty()) << found.front();
}

// The handler table's signals go by the system's own numbers, not by numbers that happen to
// be those of x86 Linux (the user stop is 18 on SPARC and 24 on MIPS).
TEST(SignalsTest, TheHandlerTablesSignalsAreTheSystems) {
  EXPECT_EQ(kQuitSignal, SIGQUIT);
  EXPECT_EQ(kTerminateSignal, SIGTERM);
  EXPECT_EQ(kKillSignal, SIGKILL);
  EXPECT_EQ(kUserStopSignal, SIGTSTP);
}

TEST(SignalsTest, BlockedSignalsArriveThroughTheSource) {
  auto set = AsyncSignals();
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP, SIGPIPE, SIGRTMIN, SIGRTMAX}) {
    EXPECT_NE(std::find(set.begin(), set.end(), s), set.end()) << s;
  }
  for (int s : {SIGCHLD, SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
    EXPECT_EQ(std::find(set.begin(), set.end(), s), set.end()) << s;
  }

  ASSERT_TRUE(BlockAsyncSignals());
  SignalSource source;
  while (source.Next(std::chrono::milliseconds(0))) {
    // left pending by earlier tests
  }
  EXPECT_EQ(source.Next(std::chrono::milliseconds(10)), std::nullopt);
  ::raise(SIGUSR1);
  EXPECT_EQ(source.Next(std::chrono::seconds(10)), SIGUSR1);
  // A signal sent to the process from another thread, which inherited the mask.
  std::thread([] { ::kill(::getpid(), SIGTERM); }).join();
  EXPECT_EQ(source.Next(std::chrono::seconds(10)), SIGTERM);
  EXPECT_EQ(source.Next(std::chrono::milliseconds(10)), std::nullopt);
}

class PidLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("platform-lock-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "vynAgent.pid").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
  const std::string own_line_ = std::to_string(::getpid()) + "\n";
};

TEST_F(PidLockTest, TakesAMissingOrStaleFile) {
  auto relative = PidLockFile::Create("vynAgent.pid");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, kLockNotAbsolute);

  // Content already on disk before the attempt; "" means no file at all.
  for (const char* before : {"", "999999999\n", "garbage", "-5\n", "0\n", "\n"}) {
    std::filesystem::remove(path_);
    if (*before != '\0') Write(path_, before);
    auto lock = PidLockFile::Create(path_);
    ASSERT_TRUE(lock);
    auto taken = lock->TryLock();
    ASSERT_TRUE(taken) << before << ": " << taken.error().message;
    EXPECT_EQ(Slurp(path_), own_line_) << before;
    EXPECT_EQ(lock->GetOwner().value(), ::getpid());
    EXPECT_TRUE(lock->TryLock()) << "the holder may take it again";
  }
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(PidLockTest, LiveOtherProcessKeepsTheLock) {
  auto other = ChildProcess::Start(ChildSpec{.argv = {"/bin/sleep", "60"}});
  ASSERT_TRUE(other) << other.error().message;
  const std::string other_line = std::to_string((*other)->pid()) + "\n";
  Write(path_, other_line);
  auto lock = PidLockFile::Create(path_).value();

  auto refused = lock.TryLock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kLockedByOther);
  EXPECT_EQ(Slurp(path_), other_line);
  EXPECT_EQ(lock.GetOwner().value(), (*other)->pid());

  ASSERT_TRUE((*other)->Kill());
  (*other)->Wait();  // reaped: the pid no longer names a process
  auto dead = lock.GetOwner();
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().message, kLockDeadOwner);
  ASSERT_TRUE(lock.TryLock());
  EXPECT_EQ(Slurp(path_), own_line_);

  Write(path_, "not a pid");
  EXPECT_EQ(lock.GetOwner().error().message, kLockInvalidPid);
}

TEST(PidTextTest, PositiveDecimalOnly) {
  const struct {
    const char* text;
    std::optional<Pid> pid;
  } cases[] = {{"123\n", 123}, {" 42 ", 42}, {"0", std::nullopt}, {"-1", std::nullopt}, {"+7", std::nullopt},
               {"12a", std::nullopt}, {"", std::nullopt}, {"99999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParsePidText(c.text), c.pid) << c.text;
}

TEST(HostTest, FactsAboutThisHost) {
  EXPECT_EQ(OsName(), "linux");
  EXPECT_EQ(ArchName(), "amd64");
  EXPECT_EQ(OwnPid(), ::getpid());
  EXPECT_TRUE(ProcessAlive(OwnPid()));
  EXPECT_FALSE(ProcessAlive(0));
  // A sanitizer starts a helper thread of its own with the first thread of the process; one
  // thread started and ended before counting makes the count independent of it.
  std::thread([] {}).join();
  int threads = OwnThreadCount();
  std::thread([&] { EXPECT_EQ(OwnThreadCount(), threads + 1); }).join();

  // What top -H shows: the name as given, cut to what the kernel keeps.
  std::thread([] {
    const std::string comm = "/proc/self/task/" + std::to_string(::gettid()) + "/comm";
    for (const auto& [name, shown] : {std::pair{"hb producer", "hb producer\n"},
                                      std::pair{"a-name-longer-than-fifteen", "a-name-longer-t\n"}}) {
      SetCurrentThreadName(name);
      std::ifstream in(comm);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), shown);
    }
  }).join();

  auto host = HostName();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->empty());
  auto id = ChildProcess::Run(ChildSpec{.argv = {"/usr/bin/id", "-un"}}, std::chrono::seconds(30));
  ASSERT_TRUE(id);
  EXPECT_EQ(CurrentUserName().value() + "\n", id->stdout_text);
  EXPECT_EQ(CurrentUserName().value() + "\n", id->stdout_text);  // again, from what the first call kept

  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "test_platform");
  EXPECT_TRUE(std::filesystem::path(*exe).is_absolute());

  auto interfaces = NetworkInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().message;
  auto lo = std::find_if(interfaces->begin(), interfaces->end(), [](const auto& i) { return i.name == "lo"; });
  ASSERT_NE(lo, interfaces->end());
  auto v4 = std::find_if(lo->addresses.begin(), lo->addresses.end(), [](const auto& a) { return !a.ipv6; });
  ASSERT_NE(v4, lo->addresses.end());
  EXPECT_EQ(v4->ip, "127.0.0.1");
  EXPECT_TRUE(v4->loopback);
  EXPECT_TRUE(std::is_sorted(interfaces->begin(), interfaces->end(),
                             [](const auto& a, const auto& b) { return a.index < b.index; }));
}

// The process makes no core file from the call on, and the programs it starts are dumpable
// again: a task that debugs its own crash gets its core.
TEST(HardeningTest, CoreDumpsAreForbiddenForTheAgentOnly) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3 to ask a child for its own flag";
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
  ASSERT_TRUE(ForbidCoreDumps());
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  auto child = ChildProcess::Run(
      ChildSpec{.argv = {"/usr/bin/python3", "-c", "import ctypes; print(ctypes.CDLL(None).prctl(3, 0, 0, 0, 0))"}},
      std::chrono::seconds(60));
  // The rest of this test binary reads /proc/self as a dumpable process would.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->stdout_text, "1\n") << child->stderr_text;
}

}  // namespace
}  // namespace agent::platform
