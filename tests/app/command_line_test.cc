#include "app/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace agent::app {
namespace {

TEST(CommandLineTest, OneWordSelectsACommandOtherwiseTheAgentRuns) {
  const struct {
    std::vector<const char*> args;
    Command want;
  } cases[] = {
      {{"agent"}, Command::kRunAgent},
      {{"agent", "-v", "x"}, Command::kRunAgent},
      {{"agent", "-v"}, Command::kVersion},
      {{"agent", "-version"}, Command::kVersion},
      {{"agent", "--version"}, Command::kVersion},
      {{"agent", "stop"}, Command::kStop},
      {{"agent", "upgrade"}, Command::kUpgrade},
      {{"agent", "Stop"}, Command::kUsage},
      {{"agent", "-V"}, Command::kUsage},
      {{"agent", "help"}, Command::kUsage},
      {{"agent", "?"}, Command::kUsage},
      {{"agent", "-h"}, Command::kUsage},
      {{"agent", ""}, Command::kUsage},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCommandLine(static_cast<int>(c.args.size()), c.args.data()), c.want)
        << "args: " << c.args.size() << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
}

TEST(CommandLineTest, UsageIsTheFiveLines) {
  std::ostringstream out;
  PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage: agent [OPTION]\n"
            "  -v, --version      print agent version\n"
            "  -h, --help         display this help and exit\n"
            "  stop               send stop signal\n"
            "  upgrade            send upgrade signal\n");
}

}  // namespace
}  // namespace agent::app
