#include <gtest/gtest.h>

#include <string>

#include "platform/build_info.h"
#include "vyn/plugins/run.h"

namespace agent::vyn::plugins {
namespace {

// A plugin path the system calls absolute is used as it stands; a relative one is taken from
// the agent's directory. Which paths are absolute depends on the build's system: a drive path
// glued to the agent's directory made every run of a Windows plugin "not exist".
TEST(ProgramPath, AbsoluteAsTheSystemReadsItRelativeFromTheAgentsDirectory) {
  const bool windows = platform::OsName() == "windows";
  const std::string dir = windows ? "C:/agent/bin" : "/opt/agent/bin";
  const struct {
    const char* path;
    const char* on_linux;
    const char* on_windows;
  } cases[] = {
      {"/opt/plugins/x", "/opt/plugins/x", "C:/agent/bin//opt/plugins/x"},
      {"C:\\plugins\\x.exe", "/opt/agent/bin/C:\\plugins\\x.exe", "C:\\plugins\\x.exe"},
      {"C:/plugins/x.exe", "/opt/agent/bin/C:/plugins/x.exe", "C:/plugins/x.exe"},
      {"\\\\server\\share\\x.exe", "/opt/agent/bin/\\\\server\\share\\x.exe", "\\\\server\\share\\x.exe"},
      {"x.exe", "/opt/agent/bin/x.exe", "C:/agent/bin/x.exe"},
      {"../plugins/x", "/opt/agent/bin/../plugins/x", "C:/agent/bin/../plugins/x"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgramPath(c.path, dir), windows ? c.on_windows : c.on_linux) << c.path;
    // Without a known directory the path is left to the current one.
    EXPECT_EQ(ProgramPath(c.path, ""), c.path) << c.path;
  }
}

}  // namespace
}  // namespace agent::vyn::plugins
