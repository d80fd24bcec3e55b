#include "vyn/config/plugin_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support/log_capture.h"
#include "support/memory_files.h"
#include "support/temp_dir.h"

namespace agent::vyn::config {
namespace {

using agent::testing::LogCapture;
using agent::testing::TempDir;

// A program directory "bin" with the plugin list in "plugins" beside it.
struct Layout {
  Layout() { std::filesystem::create_directories(dir.Fs() / "bin"); }
  void WriteList(const std::string& text) const {
    std::filesystem::create_directories(dir.Fs() / "plugins");
    dir.Write("plugins/conf.json", text);
  }
  std::string ProgramDir() const { return dir.Path() + "/bin"; }
  TempDir dir{"plugins"};
};

std::vector<EachPluginConfig> Values(const std::vector<PluginEntry>& list) {
  std::vector<EachPluginConfig> out;
  for (const auto& e : list) out.push_back(*e);
  return out;
}

TEST(PluginConfig, LimitsAreCorrectedForRunnableKinds) {
  const struct {
    const char* name;
    const char* entry;
    EachPluginConfig want;
    std::size_t warnings;
  } cases[] = {
      {"short period, no count", R"({"path":"/p","crontime":30,"type":"Agent"})", {"/p", 60, "Agent", 5}, 2},
      {"count 0", R"({"path":"/p","crontime":60,"max_timeout_proc_num":0})", {"/p", 60, "", 5}, 1},
      {"count 9", R"({"path":"/p","crontime":120,"type":"Event","max_timeout_proc_num":9})", {"/p", 120, "Event", 5}, 1},
      {"count 3", R"({"path":"/p","crontime":60,"type":"Custom Monitor","max_timeout_proc_num":3})",
       {"/p", 60, "Custom Monitor", 3}, 0},
      {"count -2", R"({"path":"/p","crontime":60,"max_timeout_proc_num":-2})", {"/p", 60, "", -2}, 0},
      {"other type keeps its period", R"({"path":"/p","crontime":10,"type":"Other"})", {"/p", 10, "Other", 5}, 1},
      {"lower case is another type", R"({"path":"/p","crontime":10,"type":"custom monitor","max_timeout_proc_num":1})",
       {"/p", 10, "custom monitor", 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParsePluginConfig(std::string("{\"plugins\":[") + c.entry + "]}");
    ASSERT_TRUE(parsed) << parsed.error();
    LogCapture logs;
    CorrectPluginConfig(*parsed);
    ASSERT_EQ(parsed->Plugins.size(), 1u);
    EXPECT_EQ(parsed->Plugins[0], c.want);
    EXPECT_EQ(logs.Count(spdlog::level::warn, ""), c.warnings) << logs.Dump();
    EXPECT_EQ(logs.Count(spdlog::level::debug, "Plugin config[0] is {/p "), 1u) << logs.Dump();
  }

  LogCapture logs;
  auto parsed = ParsePluginConfig(R"({"plugins":[{"path":"/a","crontime":30,"type":"Agent"}]})");
  CorrectPluginConfig(*parsed);
  EXPECT_TRUE(logs.Contains(spdlog::level::warn,
                            "Plugin({/a 30 Agent 0}) crontime is 30, less than the default crontime 60 seconds. "
                            "Use default crontime."))
      << logs.Dump();
  EXPECT_TRUE(logs.Contains(spdlog::level::warn,
                            "Plugin({/a 60 Agent 0}) max_timeout_proc_num is: 0, set it to default value(5)"))
      << logs.Dump();
}

TEST(PluginConfig, KindListsInFileOrder) {
  Layout layout;
  layout.WriteList(R"({"plugins":[
      {"path":"/d1","crontime":60},
      {"path":"/e1","crontime":60,"type":"Event"},
      {"path":"/c1","crontime":60,"type":"Custom Monitor"},
      {"path":"/d2","crontime":60,"type":"Agent"},
      {"path":"/x","crontime":60,"type":"custom monitor"},
      {"path":"/d3","crontime":60,"type":""}]} trailing text is not read)");
  runtime::SystemFiles files;
  PluginConfigStore store(layout.ProgramDir(), files);
  EXPECT_EQ(store.ConfigPath(), layout.ProgramDir() + "/.././plugins/conf.json");
  LogCapture logs;
  store.InitPluginConfig();
  EXPECT_TRUE(logs.Contains(spdlog::level::info, "Successfully loaded vyn plugins configuration file"));
  ASSERT_NE(store.GetPluginConfig(), nullptr);
  EXPECT_EQ(store.GetPluginConfig()->Plugins.size(), 6u);

  const auto paths = [](const std::vector<PluginEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e->Path);
    return out;
  };
  EXPECT_EQ(paths(store.GetDefaultPluginConfig()), (std::vector<std::string>{"/d1", "/d2", "/d3"}));
  EXPECT_EQ(paths(store.GetCustomMonitorPluginConfig()), std::vector<std::string>{"/c1"});
  EXPECT_EQ(paths(store.GetEventPluginConfig()), std::vector<std::string>{"/e1"});
  EXPECT_EQ(logs.Count(spdlog::level::debug, "Custom monitor plugin config is: {/c1 60 Custom Monitor 5}"), 1u);
  EXPECT_EQ(logs.Count(spdlog::level::debug, "Event plugin config is: {/e1 60 Event 5}"), 1u);
  // Cached: a second call neither logs nor changes the list.
  EXPECT_EQ(Values(store.GetEventPluginConfig()), Values(store.GetEventPluginConfig()));
  EXPECT_EQ(logs.Count("Event plugin config is: "), 1u);
}

TEST(PluginConfig, FailedLoadsLeaveEveryListEmptyAndAreRetriedOnUse) {
  Layout layout;
  runtime::SystemFiles files;
  PluginConfigStore store(layout.ProgramDir(), files);
  LogCapture logs;
  auto missing = store.ReadPluginConfig();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), &core::config::NoConfigFileFound);
  store.InitPluginConfig();
  EXPECT_EQ(store.GetPluginConfig(), nullptr);
  EXPECT_TRUE(store.GetDefaultPluginConfig().empty());
  EXPECT_TRUE(store.GetCustomMonitorPluginConfig().empty());
  EXPECT_TRUE(store.GetEventPluginConfig().empty());
  EXPECT_GE(logs.Count(spdlog::level::err, "Open vyn plugins configuration file error: open "), 5u) << logs.Dump();

  for (const char* broken : {"{\"plugins\":[", R"({"plugins":[{"crontime":"60"}]})"}) {
    layout.WriteList(broken);
    auto read = store.ReadPluginConfig();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), &core::config::ConfigFileValidationError);
  }
  EXPECT_EQ(logs.Count(spdlog::level::err, "Parsing vyn plugins configuration file error: "), 2u);

  // An empty list is built again on the next call, so a file that appears later is used.
  layout.WriteList(R"({"plugins":[{"path":"/late"}]})");
  ASSERT_EQ(store.GetDefaultPluginConfig().size(), 1u);
  EXPECT_EQ(*store.GetDefaultPluginConfig()[0], (EachPluginConfig{"/late", 60, "", 5}));
}

// The list is read through the store's files: one that opened but could not be read is invalid,
// and a later use reads again.
TEST(PluginConfig, AnUnreadableListIsInvalidAndReadAgainOnUse) {
  agent::testing::MemoryFiles memory;
  PluginConfigStore store("/agent/bin", memory);
  const std::string path = store.ConfigPath();
  memory.Fail(path, platform::Error{EIO, "read " + path + ": input/output error"});
  LogCapture logs;
  auto read = store.ReadPluginConfig();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), &core::config::ConfigFileValidationError);
  EXPECT_EQ(logs.Count(spdlog::level::err, "Parsing vyn plugins configuration file error: read " + path + " failed"),
            1u)
      << logs.Dump();
  EXPECT_TRUE(store.GetEventPluginConfig().empty());

  memory.Put(path, R"({"plugins":[{"path":"/e","crontime":60,"type":"Event"}]})");
  ASSERT_EQ(store.GetEventPluginConfig().size(), 1u);
  EXPECT_EQ(store.GetEventPluginConfig()[0]->Path, "/e");
  EXPECT_EQ(memory.Reads(path), 3);
}

}  // namespace
}  // namespace agent::vyn::config
