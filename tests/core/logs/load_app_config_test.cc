#include "core/logs/logs_config.h"

#include "core/logs/loggers.h"
#include "core/logs/program_path.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace agent::core::logs {
namespace {

using ::testing::MatchesRegex;

constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

std::string FileLogger(const std::string& relative_name) {
  return R"(<logger level="info" pattern="%n %l %v"><file filename=")" + relative_name +
         R"("/></logger>)";
}

std::string Element(const char* name, const std::optional<std::string>& text) {
  if (!text) return "";
  return std::string("<") + name + "><![CDATA[" + *text + "]]></" + name + ">";
}

bool Disabled(spdlog::logger& logger) { return logger.level() == spdlog::level::off; }

// Each test runs the start-up against its own program directory and leaves disabled loggers.
class LoadAppConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { SetProgramPath(dir_.Path() + "/agent"); }
  void TearDown() override { Install({}); }

  void WriteConfig(const std::optional<std::string>& common, const std::optional<std::string>& vyn,
                   const std::optional<std::string>& assistant) {
    dir_.Write("logs_config.xml", "<logs>\n" + Element("common", common) + "\n" + Element("vyn", vyn) +
                                      "\n" + Element("assistant", assistant) + "\n</logs>\n");
  }

  struct Output {
    std::string out;
    std::string err;
  };
  Output Run(LogsConfigStore& store) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    loadAppConfig(store);
    Output o;
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }

  agent::testing::TempDir dir_;
  runtime::SystemFiles files_;
};

TEST_F(LoadAppConfigTest, WithoutTheFileEveryLoggerStaysDisabled) {
  LogsConfigStore store(files_);
  auto output = Run(store);
  EXPECT_EQ(output.out, "Load logs_config.xml failed, error is: open " + dir_.Path() +
                            "/logs_config.xml: no such file or directory.\n");
  EXPECT_THAT(output.err, MatchesRegex(std::string(kStamp) + "empty logging configuration\n"));
  EXPECT_FALSE(store.isLoaded());
  EXPECT_TRUE(Disabled(Common()));
  EXPECT_TRUE(Disabled(Vyn()));
  EXPECT_TRUE(Disabled(Assistant()));

  // Until the file has been read, every getter tries again.
  WriteConfig(FileLogger("logs/common.log"), std::nullopt, std::nullopt);
  EXPECT_EQ(store.getVynLog(), "");
  EXPECT_TRUE(store.isLoaded());
  EXPECT_EQ(store.getCommonLog(), FileLogger(dir_.Path() + "/logs/common.log"));
}

TEST_F(LoadAppConfigTest, ABrokenFileIsReportedOnceAsAParseFailure) {
  dir_.Write("logs_config.xml", "<logs><common><![CDATA[<logger/>]]></logs>");
  LogsConfigStore store(files_);
  auto output = Run(store);
  EXPECT_THAT(output.out, MatchesRegex("Parse logs_config\\.xml failed, error is: [^\n]+\\.\n"));
  EXPECT_THAT(output.err, MatchesRegex(std::string(kStamp) + "empty logging configuration\n"));
  EXPECT_FALSE(store.isLoaded());
  EXPECT_TRUE(Disabled(Common()));
  EXPECT_TRUE(Disabled(Vyn()));
}

TEST_F(LoadAppConfigTest, ARejectedTextLeavesItsLoggerAndTheLaterOnesDisabled) {
  enum class Want { kDisabled, kOwn, kSameAsVyn };
  const std::string good = R"(<logger><console stream="stdout"/></logger>)";
  const std::string bad = R"(<logger level="loud"><console stream="stdout"/></logger>)";
  const struct {
    const char* name;
    std::optional<std::string> common, vyn, assistant;
    bool common_on, vyn_on;
    Want assistant_want;
  } cases[] = {
      {"all good", good, good, good, true, true, Want::kOwn},
      {"no assistant element", good, good, std::nullopt, true, true, Want::kSameAsVyn},
      {"empty assistant element", good, good, "", true, true, Want::kSameAsVyn},
      {"assistant rejected", good, good, bad, true, true, Want::kDisabled},
      {"vyn rejected", good, bad, good, true, false, Want::kDisabled},
      {"vyn missing", good, std::nullopt, good, true, false, Want::kDisabled},
      {"common rejected", bad, good, good, false, false, Want::kDisabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.common, c.vyn, c.assistant);
    LogsConfigStore store(files_);
    auto output = Run(store);
    EXPECT_EQ(output.out, "");
    const bool rejected = !c.common_on || !c.vyn_on || c.assistant_want == Want::kDisabled;
    if (rejected) {
      EXPECT_THAT(output.err, MatchesRegex(std::string(kStamp) + "[^\n]+\n"));
    } else {
      EXPECT_EQ(output.err, "");
    }
    EXPECT_EQ(Disabled(Common()), !c.common_on);
    EXPECT_EQ(Disabled(Vyn()), !c.vyn_on);
    EXPECT_EQ(Disabled(Assistant()), c.assistant_want == Want::kDisabled);
    EXPECT_EQ(AssistantPtr() == VynPtr(), c.assistant_want == Want::kSameAsVyn);
    Install({});
  }
}

TEST_F(LoadAppConfigTest, LogFilesLandBesideTheProgramAndTheAssistantSharesTheVynLogger) {
  WriteConfig(FileLogger("logs/common.log"), FileLogger("logs/vyn.log"), std::nullopt);
  LogsConfigStore store(files_);
  auto output = Run(store);
  EXPECT_EQ(output.out + output.err, "");
  ASSERT_EQ(AssistantPtr(), VynPtr());

  Common().info("from {}", "common");
  Vyn().info("from {}", "vyn");
  Assistant().warn("from {}", "assistant");
  Vyn().debug("below the level");
  Common().flush();
  Vyn().flush();

  EXPECT_EQ(dir_.Read("logs/common.log"), "common info from common\n");
  EXPECT_EQ(dir_.Read("logs/vyn.log"), "vyn info from vyn\nvyn warning from assistant\n");
}

TEST_F(LoadAppConfigTest, TheExampleConfigurationBuildsThreeFileLoggers) {
  std::filesystem::copy_file(AGENT_SOURCE_DIR "/config/logs_config.xml",
                             dir_.Path() + "/logs_config.xml");
  LogsConfigStore store(files_);
  auto output = Run(store);
  EXPECT_EQ(output.out + output.err, "");
  ASSERT_FALSE(Disabled(Common()));
  ASSERT_FALSE(Disabled(Vyn()));
  ASSERT_FALSE(Disabled(Assistant()));
  EXPECT_NE(AssistantPtr(), VynPtr());

  const struct {
    spdlog::logger& logger;
    const char* file;
  } cases[] = {
      {Common(), "logs/common.log"}, {Vyn(), "logs/vyn.log"}, {Assistant(), "logs/assistant.log"}};
  for (const auto& c : cases) {
    c.logger.info("hello from {}", c.logger.name());
    c.logger.flush();
    EXPECT_THAT(dir_.Read(c.file), ::testing::HasSubstr("hello from " + c.logger.name())) << c.file;
  }
}

}  // namespace
}  // namespace agent::core::logs
