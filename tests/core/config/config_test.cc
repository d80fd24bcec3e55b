#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/config/errors.h"
#include "support/log_capture.h"
#include "support/memory_files.h"
#include "support/temp_dir.h"

namespace agent::core::config {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;

runtime::ConfigTimings FastTimings() {
  runtime::ConfigTimings t;
  t.init_retry = std::chrono::milliseconds(10);
  t.reload_retry = std::chrono::milliseconds(10);
  return t;
}

bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

class ConfigTest : public ::testing::Test {
 protected:

  void WriteConf(const std::string& content) {
    std::ofstream out(dir_ + "/conf.json", std::ios::binary | std::ios::trunc);
    out << content;
  }
  void RemoveConf() { std::filesystem::remove(dir_ + "/conf.json"); }

  testing::LogCapture logs_;
  agent::testing::TempDir temp_{"config"};
  const std::string dir_ = temp_.Path();
  CredentialState credentials_;
  runtime::SystemClock clock_;
  runtime::SystemFiles files_;
};

TEST_F(ConfigTest, ReadConfigTable) {
  // Absolute on the system the test runs on ("/etc/x" has no drive on Windows).
  const std::string absolute_bundle = (std::filesystem::temp_directory_path() / "roots.pem").generic_string();
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    const ConfigError* error;
    std::function<void(const GeneralConfig&)> check;
  } cases[] = {
      {"lower-case keys",
       R"({"instanceid":"i-1","projectid":"p-1","clientport":20000,"portnum":50,"zubflag":true,)"
       R"("CPU_FIRST_PCT_THRESHOLD":12.5,"memory_first_threshold":300,"cpu_second_pct_threshold":7,)"
       R"("memory_second_threshold":18446744073709551615,"regionid":"r","externalservice":"svc","apptask":"t"})",
       nullptr,
       [](const GeneralConfig& c) {
         EXPECT_EQ(c.InstanceId, "i-1");
         EXPECT_EQ(c.ProjectId, "p-1");
         EXPECT_EQ(c.ClientPort, 20000);
         EXPECT_EQ(c.PortNum, 50);
         EXPECT_TRUE(c.ZubFlag);
         EXPECT_EQ(c.CPU1stPctThreshold, 12.5);
         EXPECT_EQ(c.Memory1stThreshold, 300u);
         EXPECT_EQ(c.CPU2ndPctThreshold, 7.0);
         EXPECT_EQ(c.Memory2ndThreshold, 18446744073709551615u);
         EXPECT_EQ(c.RegionId, "r");
         EXPECT_EQ(c.ExternalService, "svc");
         EXPECT_EQ(c.AppTask, "t");
         EXPECT_EQ(c.MetadataEndpoint, "http://169.254.169.254");
       }},
      // As Go reads them: each key in turn, a later one for the same field taking its place.
      {"keys apply in document order, exact or folded",
       R"({"InstanceId":"exact","instanceid":"lower","projectid":"lower","ProjectId":"exact",)"
       R"("MetadataEndpoint":"http://127.0.0.1:1"})",
       nullptr,
       [](const GeneralConfig& c) {
         EXPECT_EQ(c.InstanceId, "lower");
         EXPECT_EQ(c.ProjectId, "exact");
         EXPECT_EQ(c.MetadataEndpoint, "http://127.0.0.1:1");
       }},
      {"only null gives zero values", "null", nullptr,
       [](const GeneralConfig& c) {
         EXPECT_EQ(c.InstanceId, "");
         EXPECT_EQ(c.ClientPort, 0);
         EXPECT_FALSE(c.DetailMonitorEnable);
         EXPECT_EQ(c.Memory1stThreshold, 0u);
       }},
      {"a relative CA bundle is taken from the agent's directory", R"({"CaBundleFile":"certs/roots.pem"})", nullptr,
       [this](const GeneralConfig& c) {
         EXPECT_EQ(std::filesystem::path(c.CaBundleFile), std::filesystem::path(dir_) / "certs" / "roots.pem");
       }},
      {"an absolute CA bundle is kept", R"({"CaBundleFile":")" + absolute_bundle + R"("})", nullptr,
       [&](const GeneralConfig& c) { EXPECT_EQ(c.CaBundleFile, absolute_bundle); }},
      {"only the first value is read", "{\"InstanceId\":\"first\"}\n{\"InstanceId\":\"second\"}\nnot json", nullptr,
       [](const GeneralConfig& c) { EXPECT_EQ(c.InstanceId, "first"); }},
      {"text where a number is due", R"({"ClientPort": "8000"})", &ConfigFileValidationError, nullptr},
      {"fraction in an integer", R"({"PortNum": 1.5})", &ConfigFileValidationError, nullptr},
      {"negative unsigned", R"({"memory_first_threshold": -1})", &ConfigFileValidationError, nullptr},
      {"not an object", "[1,2]", &ConfigFileValidationError, nullptr},
      {"empty file", "", &ConfigFileValidationError, nullptr},
      {"broken file", "{\"InstanceId\":", &ConfigFileValidationError, nullptr},
      {"missing file", std::nullopt, &NoConfigFileFound, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) {
      WriteConf(*c.content);
    } else {
      RemoveConf();
    }
    logs_.Clear();
    ConfigStore store(dir_, credentials_, clock_, files_, FastTimings());
    int i = 0;
    int j = 0;
    auto r = store.ReadConfig(i, j);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);  // identity, not text
      const char* message = c.error == &NoConfigFileFound ? "Loading general configuration file error: open "
                                                           : "Parsing general configuration file error: ";
      EXPECT_EQ(logs_.Count(err, message), 1u);
    } else {
      ASSERT_TRUE(r) << r.error()->message;
      c.check(**r);
      EXPECT_EQ(logs_.Count(info, "Successfully loaded general configuration file"), 1u);
    }
    EXPECT_FALSE(store.HasConfig());  // ReadConfig never replaces the current record
  }
}

// conf.json is read through the store's files: each outcome of the read, without the disk.
TEST_F(ConfigTest, ReadOutcomesThroughTheFiles) {
  const std::string path = "/agent/conf.json";
  const struct {
    const char* name;
    std::optional<std::string> text;         // the file's text; with neither, the file is missing
    std::optional<platform::Error> failure;  // how every read of it fails
    const ConfigError* error;                // null: read
    std::string logged;                      // at error level; the info line for a read
  } cases[] = {
      {"read", R"({"InstanceId":"from-memory"})", std::nullopt, nullptr,
       "Successfully loaded general configuration file"},
      {"missing", std::nullopt, std::nullopt, &NoConfigFileFound,
       "Loading general configuration file error: open " + path + ": no such file or directory"},
      {"not permitted", std::nullopt, platform::Error{EACCES, "open " + path + ": permission denied"},
       &NoConfigFileFound, "Loading general configuration file error: open " + path + ": permission denied"},
      // Opened, but the read failed: as a decoder reading the file would fail.
      {"unreadable", std::nullopt, platform::Error{EIO, "read " + path + ": input/output error"},
       &ConfigFileValidationError, "Parsing general configuration file error: read " + path + " failed"},
      {"not JSON", "{\"InstanceId\":", std::nullopt, &ConfigFileValidationError,
       "Parsing general configuration file error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::testing::MemoryFiles files;
    if (c.text) files.Put(path, *c.text);
    if (c.failure) files.Fail(path, *c.failure);
    logs_.Clear();
    ConfigStore store("/agent", credentials_, clock_, files, FastTimings());
    int i = 0;
    int j = 0;
    auto r = store.ReadConfig(i, j);
    EXPECT_EQ(files.Reads(path), 1);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error()->message;
      EXPECT_EQ((*r)->InstanceId, "from-memory");
      EXPECT_EQ(logs_.Count(info, c.logged), 1u) << logs_.Dump();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(logs_.Count(err, c.logged), 1u) << logs_.Dump();
  }
}

TEST_F(ConfigTest, ErrorValuesCarryTheirMessages) {
  EXPECT_STREQ(NoConfigFileFound.message, "no config file found, please check if missing");
  EXPECT_STREQ(ConfigFileValidationError.message, "config file validation failed, please re-check the content on it");
  EXPECT_STREQ(AkskStrInvalid.message, "aksk data is invalid");
}

TEST_F(ConfigTest, ReadersSeeTheCredentialsInForceNeverTheFileToken) {
  WriteConf(R"({"AccessKey":"ak-conf","SecretKey":"sk-conf","AKSKToken":"file-token"})");
  ConfigStore store(dir_, credentials_, clock_, files_, FastTimings());
  credentials_.SetConf("ak-conf", "sk-conf");  // what the metadata step saves from the file

  auto before_fetch = store.GetConfig();
  EXPECT_EQ(before_fetch->AccessKey, "");
  EXPECT_EQ(before_fetch->AKSKToken, "");
  EXPECT_EQ(logs_.Count(debug, "Using ak sk from api."), 1u);

  credentials_.SetApi({"ak-api", "sk-api", "tok-api", "2030-01-01T00:00:00.000000Z"});
  auto api = store.GetConfig();
  EXPECT_EQ(api->AccessKey, "ak-api");
  EXPECT_EQ(api->SecretKey, "sk-api");
  EXPECT_EQ(api->AKSKToken, "tok-api");
  EXPECT_EQ(before_fetch->AccessKey, "");  // an old snapshot never changes

  for (int k = 0; k < 3; ++k) credentials_.RecordSendOutcome(true);
  ASSERT_FALSE(credentials_.UseApiAksk());
  auto conf = store.GetConfig();
  EXPECT_EQ(conf->AccessKey, "ak-conf");
  EXPECT_EQ(conf->SecretKey, "sk-conf");
  EXPECT_EQ(conf->AKSKToken, "");
  EXPECT_EQ(logs_.Count(debug, "Using ak sk from config."), 1u);
}

TEST_F(ConfigTest, InitConfigRetriesUntilTheFileAppears) {
  RemoveConf();
  ConfigStore store(dir_, credentials_, clock_, files_, FastTimings());
  std::shared_ptr<const GeneralConfig> got;
  std::jthread reader([&] { got = store.GetConfig(); });
  ASSERT_TRUE(WaitFor([&] {
    return logs_.Count(err, "Init common config file failed and error is:no config file found, please check if "
                            "missing") >= 2;
  }));
  EXPECT_FALSE(store.HasConfig());
  WriteConf(R"({"InstanceId":"late"})");
  reader.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->InstanceId, "late");
  EXPECT_TRUE(store.HasConfig());
}

TEST_F(ConfigTest, InitConfigEndsOnStop) {
  WriteConf(R"({"ClientPort":"8000"})");
  ConfigStore store(dir_, credentials_, clock_, files_, FastTimings());
  std::jthread init([&](std::stop_token stop) { store.InitConfig(stop); });
  ASSERT_TRUE(WaitFor([&] {
    return logs_.Count(err, "Init common config file failed and error is:config file validation failed") >= 1;
  }));
  init.request_stop();
  init.join();
  EXPECT_FALSE(store.HasConfig());
}

// Records what the configuration hands to the metadata step.
struct RecordingStep : MetadataStep {
  struct Call {
    int i, j;
    bool had_current;
  };
  std::vector<Call> calls;
  void updateConfigUsingMeta(int& i, int& j, GeneralConfig& record, const GeneralConfig* current) override {
    calls.push_back({i, j, current != nullptr});
    record.AppTask = "from-step";
    ++j;
  }
};

TEST_F(ConfigTest, ReloadRetriesKeepsTheCurrentRecordAndRunsTheMetadataStep) {
  WriteConf(R"({"InstanceId":"one","DetailMonitorEnable":true})");
  ConfigStore store(dir_, credentials_, clock_, files_, FastTimings());
  RecordingStep step;
  store.SetMetadataStep(&step);
  store.InitConfig();
  ASSERT_EQ(step.calls.size(), 1u);
  EXPECT_FALSE(step.calls[0].had_current);
  EXPECT_EQ(store.GetConfig()->AppTask, "from-step");
  EXPECT_EQ(logs_.Count(info, "DetailMonitorEnable is true, set delta time to 10 s."), 1u);

  WriteConf(R"({"InstanceId": 5})");
  int i = 3;
  int j = 4;
  std::shared_ptr<const GeneralConfig> reloaded;
  std::jthread reload([&] { reloaded = store.ReloadConfig(i, j); });
  ASSERT_TRUE(WaitFor([&] {
    return logs_.Count(err, "Reload common config failed and error is:config file validation failed, please "
                            "re-check the content on it.") >= 2;
  }));
  EXPECT_EQ(store.GetConfig()->InstanceId, "one");  // the previous record stays current
  WriteConf(R"({"InstanceId":"two","DetailMonitorEnable":true})");
  reload.join();
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(reloaded->InstanceId, "two");
  EXPECT_EQ(store.GetConfig()->InstanceId, "two");
  EXPECT_EQ(j, 5);  // the caller's counters went through the step
  ASSERT_EQ(step.calls.size(), 2u);
  EXPECT_TRUE(step.calls[1].had_current);
  EXPECT_EQ(step.calls[1].i, 3);
  EXPECT_EQ(logs_.Count(info, "DetailMonitorEnable is true, set delta time to 10 s."), 2u);
}

TEST(CredentialState, SwitchingTable) {
  const struct {
    const char* name;
    bool conf_keys;
    std::vector<int> statuses;  // 0: transport error
    bool use_api_after;
    int count_after;
  } cases[] = {
      {"401 403 401 switches on the third", true, {401, 403, 401}, false, 0},
      {"two rejections do not switch", true, {401, 403}, true, 2},
      {"401 200 401 does not switch", true, {401, 200, 401}, true, 1},
      {"a transport error clears the count", true, {401, 401, 0, 401}, true, 1},
      {"six rejections switch there and back", true, {401, 401, 401, 403, 403, 403}, true, 0},
      {"500 is not a rejection", true, {500, 500, 500}, true, 0},
      {"without configured keys nothing switches", false, {401, 403, 401, 401}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialState state;
    EXPECT_TRUE(state.UseApiAksk());
    if (c.conf_keys) state.SetConf("ak", "sk");
    for (const int status : c.statuses) state.RecordSendOutcome(status == 401 || status == 403);
    EXPECT_EQ(state.UseApiAksk(), c.use_api_after);
    EXPECT_EQ(state.NowMethodCount(), c.count_after);
  }

  // Without configured keys the temporary credentials are put back in force.
  CredentialState state;
  state.SetConf("ak", "sk");
  for (int k = 0; k < 3; ++k) state.RecordSendOutcome(true);
  ASSERT_FALSE(state.UseApiAksk());
  state.SetConf("", "");
  state.RecordSendOutcome(false);
  EXPECT_TRUE(state.UseApiAksk());
}

TEST(CredentialState, ConcurrentUpdatesAreNotLost) {
  CredentialState state;
  state.SetConf("ak", "sk");
  // 4 threads x 300 rejections = 1200 = 400 switches: an even number, so the source ends where
  // it started, with the count at 0, only if no update was lost.
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < 300; ++k) state.RecordSendOutcome(true);
      });
    }
  }
  EXPECT_TRUE(state.UseApiAksk());
  EXPECT_EQ(state.NowMethodCount(), 0);
}

}  // namespace
}  // namespace agent::core::config
