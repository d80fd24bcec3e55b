#include "vyn/model/top_cpu.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::vyn::model {
namespace {

TEST(TopCpuTest, CommandLinesAreCutToWholeCharactersWithinTheLimit) {
  const std::string e_acute = "\xc3\xa9";       // 2 bytes
  const std::string snowman = "\xe2\x98\x83";  // 3 bytes
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"short", "/usr/bin/agent -v", "/usr/bin/agent -v"},
      {"exactly the limit", std::string(4096, 'a'), std::string(4096, 'a')},
      {"one byte over", std::string(4097, 'a'), std::string(4093, 'a') + "..."},
      {"5000 bytes", std::string(5000, 'b'), std::string(4093, 'b') + "..."},
      {"a 2-byte character across the cut is left out whole", std::string(4092, 'a') + e_acute + std::string(10, 'z'),
       std::string(4092, 'a') + "..."},
      {"a 3-byte character ending at the cut is kept", std::string(4090, 'a') + snowman + std::string(10, 'z'),
       std::string(4090, 'a') + snowman + "..."},
      {"multi-byte text of exactly the limit is kept", std::string(4094, 'a') + e_acute,
       std::string(4094, 'a') + e_acute},
  };
  for (const auto& c : cases) {
    const std::string out = LimitCmdline(c.in);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_LE(out.size(), kCmdlineLimit) << c.name;
  }
}

TEST(TopCpuTest, SortedBusiestFirstAndDebugText) {
  CPUProcessList list = {{.Pid = 1, .CPU = 0.5}, {.Pid = 2, .CPU = 150}, {.Pid = 3, .CPU = 20}};
  SortByCpu(list);
  EXPECT_EQ(list[0].Pid, 2);
  EXPECT_EQ(list[1].Pid, 3);
  EXPECT_EQ(list[2].Pid, 1);
  EXPECT_EQ(CPUProcessListText({{.Pid = 7, .Pname = "a", .CPU = 2.5, .Cmdline = "a -x", .CreateTime = 9}}),
            " {PID is 7, Pname is a, CPU percent is 2.500000, Cmdline is a -x, CreateTime is 9}");
}

}  // namespace
}  // namespace agent::vyn::model
