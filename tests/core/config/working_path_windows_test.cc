#include "core/config/config_store.h"

#include <gtest/gtest.h>

#include "core/logs/program_path.h"

namespace agent::core::config {
namespace {

// The lock and record files live beside the executable under its native path, while the
// configuration files are found under the slashed one.
TEST(WorkingPathOnWindows, HasBackslashesWhereTheConfigurationDirectoryHasSlashes) {
  logs::SetProgramPath("C:\\Program Files\\agent\\agent.exe");
  EXPECT_EQ(logs::GetCurrentDirectory(), "C:/Program Files/agent");
  EXPECT_EQ(GetWorkingPath(), "C:\\Program Files\\agent");
}

}  // namespace
}  // namespace agent::core::config
