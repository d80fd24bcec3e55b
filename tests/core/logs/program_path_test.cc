#include "core/logs/program_path.h"

#include "core/logs/loggers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace agent::core::logs {
namespace {

TEST(AbsoluteProgramDirectory, ResolvesTheDirectoryOfTheProgramPath) {
  const struct {
    const char* program_path;
    const char* working_dir;
    const char* want;
  } cases[] = {
      {"/opt/agent/agent", "/w", "/opt/agent"},
      {"agent", "/w/run", "/w/run"},
      {"", "/w/run", "/w/run"},
      {"./bin/agent", "/w", "/w/bin"},
      {"../other/agent", "/w/run", "/w/other"},
      {"../../../agent", "/w", "/"},
      {"/agent", "/w", "/"},
      {"//opt//a/./b/../agent", "/w", "/opt/a"},
      {"bin/agent", "/", "/bin"},
      {"/opt/we\\ird/agent", "/w", "/opt/we/ird"},
      {"agent", "/w/back\\slash", "/w/back/slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AbsoluteProgramDirectory(c.program_path, c.working_dir), c.want)
        << c.program_path << " in " << c.working_dir;
  }
}

TEST(GetCurrentDirectory, FollowsTheProgramPathAsStarted) {
  SetProgramPath("/opt/agent/agent");
  EXPECT_EQ(GetCurrentDirectory(), "/opt/agent");

  SetProgramPath("bin/agent");
  EXPECT_EQ(GetCurrentDirectory(), std::filesystem::current_path().string() + "/bin");
}

TEST(GetCurrentDirectory, ReportsAnUnreadableWorkingDirectoryOnTheCommonLogger) {
  std::ostringstream captured;
  auto common = std::make_shared<spdlog::logger>(
      "common", std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  common->set_pattern("[%l] %v");
  Install({common, nullptr, nullptr});

  const auto previous = std::filesystem::current_path();
  std::string got = "unset";
  {
    agent::testing::TempDir dir;
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    std::filesystem::remove(dir.Path());  // the working directory no longer exists
    SetProgramPath("agent");
    got = GetCurrentDirectory();
  }
  std::filesystem::current_path(previous);
  Install({});

  EXPECT_EQ(got, "");
  EXPECT_TRUE(captured.str().starts_with("[error] getwd: ")) << captured.str();
}

}  // namespace
}  // namespace agent::core::logs
