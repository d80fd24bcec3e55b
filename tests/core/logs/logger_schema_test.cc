#include "core/logs/logger_schema.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace agent::core::logs {
namespace {

TEST(ParseLoggerSpec, ReadsLevelsPatternAndOutputs) {
  auto parsed = ParseLoggerSpec(R"(<?xml version="1.0"?>
    <logger level="warning" pattern="[%l] %v" flush_on="error">
      <!-- a comment is fine -->
      <file filename="/a/f.log"/>
      <rotating filename="/a/r.log" max_size="1024" max_files="3"/>
      <rotating filename="/a/d.log"/>
      <console stream="stderr"/>
      <console/>
    </logger>)");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->level, spdlog::level::warn);
  EXPECT_EQ(parsed->flush_on, spdlog::level::err);
  EXPECT_EQ(parsed->pattern, "[%l] %v");
  ASSERT_EQ(parsed->outputs.size(), 5u);
  EXPECT_EQ(std::get<FileOutput>(parsed->outputs[0]).filename, "/a/f.log");
  const auto& rotating = std::get<RotatingOutput>(parsed->outputs[1]);
  EXPECT_EQ(rotating.filename, "/a/r.log");
  EXPECT_EQ(rotating.max_size, 1024u);
  EXPECT_EQ(rotating.max_files, 3u);
  const auto& defaults = std::get<RotatingOutput>(parsed->outputs[2]);
  EXPECT_EQ(defaults.max_size, kDefaultMaxSize);
  EXPECT_EQ(defaults.max_files, kDefaultMaxFiles);
  EXPECT_TRUE(std::get<ConsoleOutput>(parsed->outputs[3]).to_stderr);
  EXPECT_FALSE(std::get<ConsoleOutput>(parsed->outputs[4]).to_stderr);

  auto minimal = ParseLoggerSpec(R"(<logger><console/></logger>)");
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(minimal->level, spdlog::level::info);
  EXPECT_EQ(minimal->flush_on, spdlog::level::debug);
  EXPECT_EQ(minimal->pattern, kDefaultPattern);
}

TEST(ParseLoggerSpec, RejectsWhatItCannotUse) {
  const struct {
    const char* text;
    const char* error_mentions;
  } cases[] = {
      {"", "empty"},
      {"  \n ", "not well-formed"},
      {"<logger><console/>", "not well-formed"},
      {"<logconfig><console/></logconfig>", "<logconfig>"},
      {R"(<logger level="verbose"><console/></logger>)", "\"verbose\""},
      {R"(<logger level="INFO"><console/></logger>)", "\"INFO\""},
      {R"(<logger flush_on="often"><console/></logger>)", "\"often\""},
      {R"(<logger level="info"></logger>)", "no outputs"},
      {R"(<logger level="info"/>)", "no outputs"},
      {R"(<logger><syslog/></logger>)", "<syslog>"},
      {R"(<logger colour="red"><console/></logger>)", "\"colour\""},
      {R"(<logger><file name="a.log"/></logger>)", "\"name\""},
      {R"(<logger><file/></logger>)", "filename"},
      {R"(<logger><rotating filename="a.log" max_size="10MB"/></logger>)", "max_size"},
      {R"(<logger><rotating filename="a.log" max_size="0"/></logger>)", "max_size"},
      {R"(<logger><rotating filename="a.log" max_files="-1"/></logger>)", "max_files"},
      {R"(<logger><rotating filename="a.log" max_files="200001"/></logger>)", "max_files"},
      {R"(<logger><console stream="stdlog"/></logger>)", "\"stdlog\""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseLoggerSpec(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_NE(parsed.error().find(c.error_mentions), std::string::npos) << c.text << ": " << parsed.error();
    EXPECT_FALSE(BuildLogger("x", c.text).has_value()) << c.text;
  }
}

TEST(BuildLogger, CreatesParentDirectoriesAndHonoursLevelAndPattern) {
  agent::testing::TempDir dir;
  auto logger = BuildLogger("vyn", R"(<logger level="info" pattern="[%n:%l] %v">
      <file filename=")" + dir.Path() + R"(/deep/er/vyn.log"/></logger>)");
  ASSERT_TRUE(logger.has_value()) << logger.error();
  (*logger)->debug("dropped {}", 1);
  (*logger)->info("kept {}", 2);
  (*logger)->warn("kept {}", 3);
  (*logger)->flush();
  EXPECT_EQ(dir.Read("deep/er/vyn.log"), "[vyn:info] kept 2\n[vyn:warning] kept 3\n");
}

TEST(BuildLogger, LoggersOfOneFileShareItsWriterAndKeepTheirPatterns) {
  agent::testing::TempDir dir;
  const std::string file = dir.Path() + "/logs/agent.log";
  auto a = BuildLogger("a", R"(<logger pattern="A %v" flush_on="off"><file filename=")" + file + R"("/></logger>)");
  // The same file spelled differently is still the same file.
  auto b = BuildLogger("b", R"(<logger pattern="B %v" flush_on="off"><file filename=")" + dir.Path() +
                                "/logs/../logs/agent.log\"/></logger>");
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();

  constexpr int kLines = 2000;
  const std::string payload(200, 'x');
  {
    std::vector<std::jthread> writers;
    for (auto* logger : {a->get(), b->get()}) {
      writers.emplace_back([logger, &payload] {
        for (int i = 0; i < kLines; ++i) logger->info("{} {}", i, payload);
      });
    }
  }
  (*a)->flush();
  (*b)->flush();

  const std::string content = dir.Read("logs/agent.log");
  int a_lines = 0;
  int b_lines = 0;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const auto end = content.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    const std::string_view line(content.data() + pos, end - pos);
    ASSERT_TRUE(line.starts_with("A ") || line.starts_with("B ")) << line.substr(0, 40);
    ASSERT_TRUE(line.ends_with(" " + payload)) << line.substr(0, 40);
    (line[0] == 'A' ? a_lines : b_lines)++;
    pos = end + 1;
  }
  EXPECT_EQ(a_lines, kLines);
  EXPECT_EQ(b_lines, kLines);

  // One file cannot be written by differently configured writers, nor twice by one logger.
  EXPECT_FALSE(BuildLogger("c", R"(<logger><rotating filename=")" + file + R"("/></logger>)"));
  EXPECT_FALSE(BuildLogger("d", R"(<logger><file filename=")" + file + R"("/><file filename=")" +
                                    file + R"("/></logger>)"));
}

TEST(BuildLogger, RotatesFiles) {
  agent::testing::TempDir dir;
  auto logger = BuildLogger("r", R"(<logger pattern="%v"><rotating filename=")" + dir.Path() +
                                     R"(/r.log" max_size="100" max_files="2"/></logger>)");
  ASSERT_TRUE(logger.has_value()) << logger.error();
  for (int i = 0; i < 20; ++i) (*logger)->info("{:>40}", i);
  (*logger)->flush();
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/r.1.log"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/r.2.log"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/r.3.log"));
  EXPECT_LE(std::filesystem::file_size(dir.Path() + "/r.log"), 100u);
}

TEST(BuildLogger, RejectsAFileItCannotCreate) {
  agent::testing::TempDir dir;
  dir.Write("plain", "a file, not a directory");
  auto logger = BuildLogger("x", R"(<logger><file filename=")" + dir.Path() + R"(/plain/x.log"/></logger>)");
  ASSERT_FALSE(logger.has_value());
  EXPECT_NE(logger.error().find("plain/x.log"), std::string::npos) << logger.error();
}

}  // namespace
}  // namespace agent::core::logs
