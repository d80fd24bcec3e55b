#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace agent::platform {
namespace {

namespace fs = std::filesystem;

// What PathExists answers, in one word or its error.
std::string Answer(const std::string& path) {
  const auto exists = PathExists(path);
  if (!exists) return "error: " + exists.error().message;
  return *exists ? "yes" : "no";
}

// The one way to ask whether a path exists, and the single folder made beside it.
TEST(Files, PathExistsAndCreateFolder) {
  agent::testing::TempDir root("files");
  const std::string dir = (root.Fs() / "made").string();
  const std::string file = (root.Fs() / "plain").string();
  std::ofstream(file) << "x";

  EXPECT_EQ(Answer(dir), "no");
  EXPECT_FALSE(IsFileExist(dir));
  ASSERT_TRUE(CreateFolder(dir).has_value());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(CreateFolder(dir).has_value());  // a folder already there
  EXPECT_EQ(Answer(dir), "yes");
  EXPECT_TRUE(IsFileExist(dir));
  EXPECT_TRUE(IsFileExist(file));

  // Below a file or below a missing folder nothing exists, and nothing is made there.
  for (const fs::path& below : {fs::path(file) / "child", root.Fs() / "missing" / "child"}) {
    SCOPED_TRACE(below.string());
    EXPECT_EQ(Answer(below.string()), "no");
    auto made = CreateFolder(below.string());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message.rfind("mkdir " + below.string() + ": ", 0), 0u) << made.error().message;
  }
  EXPECT_FALSE(fs::exists(root.Fs() / "missing"));
  // A file there is not a folder.
  EXPECT_FALSE(CreateFolder(file).has_value());
}

}  // namespace
}  // namespace agent::platform
