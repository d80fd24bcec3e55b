#include "core/upgrade/agent_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/build_info.h"
#include "platform/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::core::upgrade {
namespace {

namespace fs = std::filesystem;

TEST(AgentHome, ProgramLookedUpOnTheSearchPath) {
  agent::testing::TempDir dir("home");
  const fs::path bin = dir.Fs() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "agent") << "#!/bin/sh\n";
  fs::permissions(bin / "agent", fs::perms::owner_all);
  std::ofstream(bin / "plain") << "not executable";
  fs::permissions(bin / "plain", fs::perms::owner_read | fs::perms::owner_write);

  const std::string separator(1, platform::SearchPathSeparator());
  // Windows runs any file it finds (by its extension or its content), so every file counts.
  const std::string plain_home = platform::OsName() == "windows" ? bin.string() : ".";
  const struct {
    std::string program;
    std::string search_path;
    std::string home;
  } cases[] = {
      {bin.string() + "/agent", "", bin.string()},
      {"agent", "/nonexistent" + separator + bin.string(), bin.string()},
      {"agent", "/nonexistent", "."},
      {"plain", bin.string(), plain_home},
      {bin.string() + "/missing", bin.string(), "."},
      {"", bin.string(), "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindAgentHome(c.program, c.search_path), c.home) << c.program << " on " << c.search_path;
  }
}

// The download folder: one level made, an existing folder or file left as it is, a failure
// logged and returned.
TEST(AgentHome, CreateDirMakesOnlyTheSingleFolder) {
  agent::testing::TempDir root("create_dir");
  const std::string dir = (root.Fs() / ".tmp").string();
  ASSERT_TRUE(CreateDir(dir).has_value());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(CreateDir(dir).has_value());  // existing directory: nothing to do

  const std::string file = (root.Fs() / "plain").string();
  std::ofstream(file) << "x";
  EXPECT_TRUE(CreateDir(file).has_value());  // an existing file counts as existing
  EXPECT_TRUE(fs::is_regular_file(file));

  agent::testing::LogCapture logs;
  const std::string nested = (root.Fs() / "missing" / "child").string();
  auto made = CreateDir(nested);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().rfind("mkdir " + nested + ": ", 0), 0u) << made.error();
  EXPECT_FALSE(fs::exists(root.Fs() / "missing"));
  EXPECT_EQ(logs.Count(spdlog::level::warn, "Create agent tmp dir failed, err:" + made.error()), 1u) << logs.Dump();
}

}  // namespace
}  // namespace agent::core::upgrade
