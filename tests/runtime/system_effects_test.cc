// The system's launcher and files, and the in-memory files that stand in for them in tests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/files.h"
#include "runtime/files.h"
#include "runtime/launcher.h"
#include "support/memory_files.h"
#include "support/temp_dir.h"

namespace agent::runtime {
namespace {

// Each call of the seam on the disk and in memory: the in-memory files answer as the disk does,
// so what a test shows with them holds for the agent.
TEST(Files, MemoryFilesAnswerAsTheSystemFilesDo) {
  agent::testing::TempDir dir("files");
  SystemFiles system;
  agent::testing::MemoryFiles memory;
  const struct {
    const char* name;
    Files& files;
  } cases[] = {{"system", system}, {"memory", memory}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files& files = c.files;
    const std::string path = dir.Path() + "/" + c.name;

    EXPECT_FALSE(files.Exists(path));
    const auto missing = files.Read(path);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(platform::IsOpenError(missing.error())) << missing.error().message;
    EXPECT_NE(missing.error().message.find(path), std::string::npos) << missing.error().message;
    const auto missing_tail = files.ReadTail(path, 4);
    ASSERT_FALSE(missing_tail);
    EXPECT_TRUE(platform::IsOpenError(missing_tail.error())) << missing_tail.error().message;

    ASSERT_TRUE(files.Append(path, "one\n", 0600));
    ASSERT_TRUE(files.Append(path, "two\n", 0600));
    EXPECT_TRUE(files.Exists(path));
    const auto read = files.Read(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "one\ntwo\n");
    const auto tail = files.ReadTail(path, 5);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->content, "\ntwo\n");
    EXPECT_TRUE(tail->cut);
    const auto whole = files.ReadTail(path, 100);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->content, "one\ntwo\n");
    EXPECT_FALSE(whole->cut);

    EXPECT_TRUE(files.Remove(path));
    EXPECT_FALSE(files.Exists(path));
    const auto removed_again = files.Remove(path);
    ASSERT_FALSE(removed_again);
    EXPECT_TRUE(removed_again.error().message.starts_with("remove " + path + ": ")) << removed_again.error().message;
  }
}

TEST(Launcher, TheSystemLauncherStartsTheProgram) {
  SystemLauncher launcher;
  auto started = launcher.Start(platform::ShellCommand("exit 3"));
  ASSERT_TRUE(started) << started.error().message;
  const auto result = (*started)->Wait();
  EXPECT_TRUE(result.status.exited);
  EXPECT_EQ(result.status.code, 3);

  const auto refused = launcher.Start(platform::ChildSpec{.argv = {"/no/such/program"}});
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace agent::runtime
