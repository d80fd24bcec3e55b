// Program directories in Windows form: drive letters, backslashes, shares.

#include "core/logs/program_path.h"

#include <gtest/gtest.h>

namespace agent::core::logs {
namespace {

TEST(ProgramDirectoryOnWindows, KeepsTheVolumeAndGivesBothForms) {
  const struct {
    const char* program_path;
    const char* working_dir;
    const char* native;
    const char* slashed;
  } cases[] = {
      {"C:\\agent\\agent.exe", "D:\\w", "C:\\agent", "C:/agent"},
      {"C:/mixed\\dir/agent.exe", "D:\\w", "C:\\mixed\\dir", "C:/mixed/dir"},
      {"agent.exe", "C:\\w\\run", "C:\\w\\run", "C:/w/run"},
      {"..\\other\\agent.exe", "C:\\w\\run", "C:\\w\\other", "C:/w/other"},
      {"..\\..\\..\\agent.exe", "C:\\w", "C:\\", "C:/"},
      {"C:\\agent.exe", "D:\\w", "C:\\", "C:/"},
      {"\\\\srv\\share\\dir\\agent.exe", "C:\\w", "\\\\srv\\share\\dir", "//srv/share/dir"},
      {"\\\\srv\\share\\agent.exe", "C:\\w", "\\\\srv\\share\\", "//srv/share/"},
      {"bin\\agent.exe", "\\\\srv\\share", "\\\\srv\\share\\bin", "//srv/share/bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NativeProgramDirectory(c.program_path, c.working_dir), c.native) << c.program_path << " in " << c.working_dir;
    EXPECT_EQ(AbsoluteProgramDirectory(c.program_path, c.working_dir), c.slashed) << c.program_path << " in " << c.working_dir;
  }
}

}  // namespace
}  // namespace agent::core::logs
