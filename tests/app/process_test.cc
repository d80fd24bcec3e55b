// Runs the built executables as a user would, from a copy in a fresh folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Run {
  int status;
  std::string out;
};

Run RunCommand(const std::string& cmd) {
  Run r{-1, {}};
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(pipe);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("agent-app-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(fs::path(AGENT_BINARY_DIR) / "agent", dir_ / "agent");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

void WriteLogsConfig(const fs::path& dir) {
  std::ofstream(dir / "logs_config.xml") << "<logs><common><![CDATA[\n<logger level=\"info\">\n"
                                            "  <file filename=\"logs/common.log\"/>\n</logger>\n]]></common></logs>\n";
}

TEST_F(ProcessTest, VersionPrintsAndLeavesTmpBesideTheExecutable) {
  // Without logs_config.xml the failed load is reported on standard output first.
  const auto bare = RunCommand((dir_ / "agent").string() + " -v 2>/dev/null");
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out.rfind("Load logs_config.xml failed, error is: ", 0), 0u) << bare.out;
  EXPECT_TRUE(bare.out.ends_with(".\n1.2.2\n")) << bare.out;
  EXPECT_TRUE(fs::is_directory(dir_ / ".tmp"));

  WriteLogsConfig(dir_);
  const auto r = RunCommand((dir_ / "agent").string() + " -v 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.2.2\n");
}

TEST_F(ProcessTest, UsageWordsExitZero) {
  WriteLogsConfig(dir_);
  for (const char* word : {"-V", "help", "'?'", "--help"}) {
    const auto r = RunCommand((dir_ / "agent").string() + " " + word + " 2>/dev/null");
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out.rfind("Usage: agent [OPTION]\n", 0), 0u) << word;
  }
}

}  // namespace
