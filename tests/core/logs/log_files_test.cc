// Permission bits and inheritance of the log files: POSIX only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/logs/logger_schema.h"
#include "support/temp_dir.h"

namespace agent::core::logs {
namespace {

namespace fs = std::filesystem;

unsigned Mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The descriptors of this process that have `path` open.
std::vector<int> DescriptorsOf(const fs::path& path) {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(entry.path(), ec) == path) fds.push_back(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// Sets the umask for the life of a scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Whatever the umask, log folders the agent makes are 0750 and its log files 0640, rotated ones
// included; every log file it holds open is close-on-exec, so no task or plugin inherits it.
TEST(LogFiles, ModesAndCloseOnExecWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    Umask umask(mask);
    agent::testing::TempDir dir("log_modes");
    const fs::path plain = dir.Fs() / "logs" / "deep" / "plain.log";
    const fs::path rotating = dir.Fs() / "logs" / "r.log";
    auto logger = BuildLogger("m", R"(<logger pattern="%v"><file filename=")" + plain.string() +
                                       R"("/><rotating filename=")" + rotating.string() +
                                       R"(" max_size="100" max_files="2"/></logger>)");
    ASSERT_TRUE(logger.has_value()) << logger.error();
    for (int i = 0; i < 20; ++i) (*logger)->info("{:>40}", i);
    (*logger)->flush();

    EXPECT_EQ(Mode(dir.Fs() / "logs"), 0750u);
    EXPECT_EQ(Mode(dir.Fs() / "logs" / "deep"), 0750u);
    for (const fs::path& file : {plain, rotating, dir.Fs() / "logs" / "r.1.log", dir.Fs() / "logs" / "r.2.log"}) {
      EXPECT_EQ(Mode(file), 0640u) << file;
    }
    for (const fs::path& file : {plain, rotating}) {
      const auto fds = DescriptorsOf(file);
      ASSERT_FALSE(fds.empty()) << file;
      for (int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << file << " on descriptor " << fd;
    }
  }
}

// A log file that exists keeps its mode when that is tighter and loses what goes beyond 0640; a
// folder that exists keeps its mode.
TEST(LogFiles, ExistingFilesAreNeverOpenedWider) {
  const struct {
    unsigned before;
    unsigned after;
  } cases[] = {{0644, 0640}, {0666, 0640}, {0600, 0600}, {0640, 0640}, {0620, 0600}};
  for (const auto& c : cases) {
    agent::testing::TempDir dir("log_existing");
    fs::create_directories(dir.Fs() / "logs");
    fs::permissions(dir.Fs() / "logs", fs::perms(0755));
    const fs::path file = dir.Fs() / "logs" / "x.log";
    dir.Write("logs/x.log", "earlier\n");
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    auto logger = BuildLogger("e", R"(<logger pattern="%v"><file filename=")" + file.string() + R"("/></logger>)");
    ASSERT_TRUE(logger.has_value()) << logger.error();
    EXPECT_EQ(Mode(file), c.after) << std::oct << c.before;
    EXPECT_EQ(Mode(dir.Fs() / "logs"), 0755u);
  }
}

}  // namespace
}  // namespace agent::core::logs
