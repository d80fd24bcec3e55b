// An agent installed in a folder whose name is not ASCII finds its logging configuration and
// writes its logs there, on every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/logs/loggers.h"
#include "core/logs/logs_config.h"
#include "core/logs/program_path.h"
#include "platform/native_text.h"
#include "support/temp_dir.h"

namespace agent::core::logs {
namespace {

namespace fs = std::filesystem;

TEST(LogsInAFolderWithANonAsciiName, ConfigurationIsFoundAndLogsAreWrittenThere) {
  agent::testing::TempDir dir;
  const fs::path home = dir.Fs() / platform::PathFromUtf8("agent-h\xc3\xa9llo-\xe6\x97\xa5\xe6\x9c\xac");
  fs::create_directories(home);
  std::ofstream(home / "logs_config.xml")
      << "<logs><common><![CDATA[<logger level=\"info\"><file filename=\"logs/common.log\"/></logger>]]></common>"
         "<vyn><![CDATA[<logger level=\"info\"><file filename=\"logs/vyn.log\"/></logger>]]></vyn></logs>\n";
  SetProgramPath(platform::Utf8FromPath(home / "agent"));
  std::string slashed = platform::Utf8FromPath(home);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  EXPECT_EQ(GetCurrentDirectory(), slashed);

  runtime::SystemFiles files;
  LogsConfigStore store(files);
  ::testing::internal::CaptureStdout();
  loadAppConfig(store);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(store.isLoaded());
  Vyn().info("written in r\xc3\xa9sum\xc3\xa9");
  Vyn().flush();
  std::ifstream in(home / "logs" / "vyn.log", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("written in r\xc3\xa9sum\xc3\xa9"), std::string::npos) << log;
  Install({});
}

}  // namespace
}  // namespace agent::core::logs
