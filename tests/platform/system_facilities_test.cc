#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/build_info.h"
#include "platform/child_process.h"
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

}  // namespace
}  // namespace agent::platform
