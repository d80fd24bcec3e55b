#include "vyn/config/vyn_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "support/fake_endpoint.h"
#include "support/log_capture.h"
#include "support/memory_files.h"
#include "support/simulated_clock.h"
#include "support/temp_dir.h"

namespace agent::vyn::config {
namespace {

using namespace std::chrono_literals;
using agent::testing::SimulatedClock;
using agent::testing::TempDir;

constexpr auto kRetry = 10s;

// The files on disk, in the test's temporary directories.
runtime::SystemFiles files;

const VYNConfig kFull{.Enable = false,
                      .Endpoint = "http://127.0.0.1:9",
                      .EnableProcessList = {{.Pname = "svc", .Pid = 42}},
                      .SpecifiedProcList = {"java -jar"},
                      .EnablePlugin = true,
                      .ExternalService = "SERVICE.ZUB"};

TEST(ReadConfig, ResultsAndErrorValues) {
  const struct {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    const core::config::ConfigError* error;
    VYNConfig want;
    const char* log;
  } cases[] = {
      {"missing file", std::nullopt, &core::config::NoConfigFileFound, {}, "Open vyn configuration file error: open "},
      {"broken json", "{\"Endpoint\":", &core::config::ConfigFileValidationError, {},
       "Parsing vyn configuration file error: "},
      {"wrong type", "{\"EnablePlugin\":\"yes\"}", &core::config::ConfigFileValidationError, {},
       "Parsing vyn configuration file error: "},
      {"every field",
       R"({"Enable":false,"Endpoint":"http://127.0.0.1:9","enable_processes":[{"name":"svc","pid":42}],)"
       R"("specified_procs":["java -jar"],"EnablePlugin":true,"ExternalService":"SERVICE.ZUB","Other":1})",
       nullptr, kFull, "Successfully loaded vyn configuration file"},
      {"keys in any case, first value only",
       R"({"endpoint":"http://127.0.0.1:9","ENABLEPLUGIN":true} trailing words)", nullptr,
       VYNConfig{.Endpoint = "http://127.0.0.1:9", .EnablePlugin = true}, "Successfully loaded vyn configuration file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) dir.Write(kConfigFileName, *c.file);
    SimulatedClock clock;
    ConfigStore store(dir.Path(), clock, files, kRetry);
    agent::testing::LogCapture logs;
    auto read = store.ReadConfig();
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);  // identity, not text
    } else {
      ASSERT_TRUE(read) << read.error()->message;
      EXPECT_EQ(**read, c.want);
    }
    EXPECT_TRUE(logs.Contains(c.log)) << logs.Dump();
    EXPECT_FALSE(store.HasConfig());  // reading never publishes
  }
}

// A file that cannot be opened is missing; one that opened but could not be read is invalid.
TEST(ReadConfig, ReadErrorsThroughTheFiles) {
  const std::string path = std::string("/agent/") + kConfigFileName;
  // One call per case rather than a table: GCC 12 at -O3 (the Windows test build) takes a table
  // of structs holding strings for a use of uninitialised memory.
  const auto expect_error = [&](const char* name, const platform::Error& failure,
                                const core::config::ConfigError* error, const std::string& log) {
    SCOPED_TRACE(name);
    agent::testing::MemoryFiles memory;
    memory.Fail(path, failure);
    SimulatedClock clock;
    ConfigStore store("/agent", clock, memory, kRetry);
    agent::testing::LogCapture logs;
    auto read = store.ReadConfig();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), error);
    EXPECT_EQ(logs.Count(spdlog::level::err, log), 1u) << logs.Dump();
    EXPECT_EQ(memory.Reads(path), 1);
  };
  expect_error("not permitted", platform::Error{EACCES, "open " + path + ": permission denied"},
               &core::config::NoConfigFileFound,
               "Open vyn configuration file error: open " + path + ": permission denied");
  expect_error("unreadable", platform::Error{EIO, "read " + path + ": input/output error"},
               &core::config::ConfigFileValidationError,
               "Parsing vyn configuration file error: read " + path + " failed");
}

TEST(InitConfig, WaitsForTheFileAndForcesEnableOn) {
  TempDir dir;
  SimulatedClock clock;
  ConfigStore store(dir.Path(), clock, files, kRetry);
  agent::testing::LogCapture logs;
  std::jthread loader([&] { store.InitConfig(); });
  ASSERT_TRUE(clock.AwaitIdle());
  EXPECT_EQ(logs.Count(core::config::NoConfigFileFound.message), 1u) << logs.Dump();
  ASSERT_TRUE(clock.Step(kRetry - 1ms));
  EXPECT_EQ(logs.Count(core::config::NoConfigFileFound.message), 1u) << "read again before the retry period";
  ASSERT_TRUE(clock.Step(1ms));
  EXPECT_EQ(logs.Count(core::config::NoConfigFileFound.message), 2u) << logs.Dump();
  EXPECT_FALSE(store.HasConfig());
  dir.Write(kConfigFileName, R"({"Enable":false,"Endpoint":"http://127.0.0.1:9"})");
  clock.Advance(kRetry);
  loader.join();
  auto config = store.GetConfig();
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->Enable);
  EXPECT_EQ(store.Endpoint(), "http://127.0.0.1:9");
}

TEST(InitConfig, StopRequestEndsTheWait) {
  TempDir dir;
  SimulatedClock clock;
  ConfigStore store(dir.Path(), clock, files, kRetry);
  std::stop_source stop;
  std::jthread loader([&] { EXPECT_EQ(store.GetConfig(stop.get_token()), nullptr); });
  ASSERT_TRUE(clock.AwaitIdle());
  stop.request_stop();
  loader.join();
  EXPECT_FALSE(store.HasConfig());
  EXPECT_EQ(store.Endpoint(), "");
  EXPECT_FALSE(store.Update([](VYNConfig& c) { c.Enable = false; }));
}

TEST(ReloadConfig, FileSuppliesOnlyEndpointPluginSwitchAndExternalService) {
  TempDir dir;
  dir.Write(kConfigFileName, R"({"Endpoint":"http://127.0.0.1:1","enable_processes":[{"name":"a","pid":1}],)"
                             R"("specified_procs":["a"]})");
  SimulatedClock clock;
  ConfigStore store(dir.Path(), clock, files, kRetry);
  store.InitConfig();
  auto before = store.GetConfig();
  ASSERT_TRUE(store.Update([](VYNConfig& c) {
    c.Enable = false;
    c.EnableProcessList = {{.Pname = "hb", .Pid = 7}};
    c.SpecifiedProcList = {"hb"};
  }));
  // The snapshot taken earlier is never edited in place.
  EXPECT_TRUE(before->Enable);
  EXPECT_EQ(before->SpecifiedProcList, std::vector<std::string>{"a"});

  dir.Write(kConfigFileName, R"({"Enable":true,"Endpoint":"http://127.0.0.1:2","EnablePlugin":true,)"
                             R"("ExternalService":"x","enable_processes":[],"specified_procs":["file"]})");
  store.ReloadConfig();
  const VYNConfig want{.Enable = false,
                       .Endpoint = "http://127.0.0.1:2",
                       .EnableProcessList = {{.Pname = "hb", .Pid = 7}},
                       .SpecifiedProcList = {"hb"},
                       .EnablePlugin = true,
                       .ExternalService = "x"};
  EXPECT_EQ(*store.GetConfig(), want);
}

TEST(ReloadConfig, KeepsTheOldRecordWhileTheFileIsBroken) {
  TempDir dir;
  dir.Write(kConfigFileName, R"({"Endpoint":"http://127.0.0.1:1"})");
  SimulatedClock clock;
  ConfigStore store(dir.Path(), clock, files, kRetry);
  store.InitConfig();
  dir.Write(kConfigFileName, "{broken");
  agent::testing::LogCapture logs;
  std::jthread reloader([&](std::stop_token) { store.ReloadConfig(); });
  ASSERT_TRUE(clock.Step(kRetry));
  EXPECT_EQ(logs.Count("Reload vyn config error is "), 2u) << logs.Dump();
  EXPECT_EQ(store.Endpoint(), "http://127.0.0.1:1");
  dir.Write(kConfigFileName, R"({"Endpoint":"http://127.0.0.1:3"})");
  clock.Advance(kRetry);
  reloader.join();
  EXPECT_EQ(store.Endpoint(), "http://127.0.0.1:3");

  // A stop request ends the retries and leaves the record in force.
  dir.Remove(kConfigFileName);
  std::stop_source stop;
  stop.request_stop();
  store.ReloadConfig(stop.get_token());
  EXPECT_EQ(store.Endpoint(), "http://127.0.0.1:3");
}

}  // namespace
}  // namespace agent::vyn::config
