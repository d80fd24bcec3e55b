#include "core/metadata/metadata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/simulated_clock.h"
#include "support/temp_dir.h"

namespace agent::core::metadata {
namespace {

using namespace std::chrono_literals;
using config::GeneralConfig;
using config::SecurityData;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// Never contacted: every GET goes to the fake below. Loopback all the same.
constexpr const char* kEndpoint = "http://127.0.0.1:9";
const std::string kMetaUrl = std::string(kEndpoint) + "/openstack/latest/meta_data.json";
const std::string kKeyUrl = std::string(kEndpoint) + "/openstack/latest/securitykey";

const std::chrono::system_clock::time_point kNow = std::chrono::sys_days{std::chrono::January / 31 / 2020} + 8h;

std::string MetaDoc(const std::string& uuid = "meta-id", const std::string& spec_code = R"("c6.large")",
                    const std::string& app_task = R"("task-1")") {
  std::string meta = R"("metering.resourcespeccode":)" + spec_code;
  if (!app_task.empty()) meta += R"(,"__app_task":)" + app_task;
  return R"({"uuid":")" + uuid + R"(","project_id":"meta-project","meta":{)" + meta + "}}";
}

std::string KeyDoc(const std::string& expires_at, const std::string& access = "AK-TEMP") {
  return R"({"credential":{"access":")" + access + R"(","secret":"SECRET-sk","securitytoken":"TOKEN-xyz",)" +
         R"("expires_at":")" + expires_at + R"("}})";
}

// Answers GETs from a table; counts the calls per URL.
struct FakeGet {
  std::mutex mutex;
  std::map<std::string, std::expected<std::string, std::string>> answers;
  std::map<std::string, int> calls;

  HttpGetFunc Func() {
    return [this](const std::string& url) -> std::expected<std::string, std::string> {
      std::lock_guard lock(mutex);
      ++calls[url];
      const auto it = answers.find(url);
      if (it == answers.end()) return std::unexpected(std::string("connection refused"));
      return it->second;
    };
  }
  void Set(const std::string& url, std::expected<std::string, std::string> answer) {
    std::lock_guard lock(mutex);
    answers[url] = std::move(answer);
  }
  int Calls(const std::string& url) {
    std::lock_guard lock(mutex);
    return calls[url];
  }
};

class MetadataTest : public ::testing::Test {
 protected:
  GeneralConfig Record(const std::string& instance = "conf-id") {
    GeneralConfig r;
    r.InstanceId = instance;
    r.ProjectId = "conf-project";
    r.AccessKey = "AK-CONF";
    r.SecretKey = "SK-CONF-secret";
    r.MetadataEndpoint = kEndpoint;
    return r;
  }

  void ExpectNoSecretLogged() {
    for (const auto& line : logs_.Records()) {
      for (const char* secret : {"SECRET-sk", "TOKEN-xyz", "SK-CONF-secret"}) {
        EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
      }
    }
  }

  testing::LogCapture logs_;
  config::CredentialState credentials_;
  FakeGet get_;
  agent::testing::SimulatedClock clock_{kNow};
  Metadata metadata_{credentials_, get_.Func(), clock_};
};

TEST_F(MetadataTest, ScheduledStepsCorrectTheIdentityOnlyAtTheirLoads) {
  get_.Set(kMetaUrl, MetaDoc());
  get_.Set(kKeyUrl, KeyDoc("2020-01-31T09:00:00.000000Z"));
  const std::set<int> scheduled = {1, 2, 3, 5, 8, 13, 21, 31, 41, 51, 61, 71};
  int i = 0;
  int j = 0;
  GeneralConfig current = Record();
  for (int load = 1; load <= 75; ++load) {
    GeneralConfig record = Record();
    metadata_.updateConfigUsingMeta(i, j, record, load == 1 ? nullptr : &current);
    const bool step = scheduled.contains(load);
    EXPECT_EQ(record.InstanceId, step ? "meta-id" : "conf-id") << "load " << load;
    EXPECT_EQ(record.ProjectId, step ? "meta-project" : "conf-project") << "load " << load;
    current = record;
  }
  EXPECT_EQ(logs_.Count(info, "Start to get meta data and ak/sk to update config"),
            scheduled.size());
  EXPECT_EQ(logs_.Count(warn,
                        "The projectId or instanceId of conf.json is not consistent with metadata, use metadata. "
                        "In conf.json, projectId is [conf-project], instanceId is [conf-id]. MetaData is "
                        "{meta-id meta-project   task-1}"),
            scheduled.size());
  EXPECT_EQ(get_.Calls(kMetaUrl), 1);  // the identity is kept once fetched
  EXPECT_EQ(get_.Calls(kKeyUrl), 1);   // the credentials stay valid for the whole run
  EXPECT_EQ(i, 7);
  // From the second load on the held credentials are examined at every load.
  EXPECT_EQ(logs_.Count(info, "Start to get ak/sk to update config"), 74u);
  EXPECT_EQ(credentials_.Conf().access, "AK-CONF");
  EXPECT_EQ(credentials_.Api().securitytoken, "TOKEN-xyz");
  ExpectNoSecretLogged();
}

TEST_F(MetadataTest, BetweenStepsEmptyIdentityComesFromTheCurrentRecord) {
  get_.Set(kMetaUrl, MetaDoc());
  get_.Set(kKeyUrl, KeyDoc("2020-01-31T09:00:00.000000Z"));
  int i = 1;
  int j = 0;  // waitTimeArr[1] is 1: this load is between steps
  GeneralConfig current = Record("cur-id");
  current.ExternalService = "cur-svc";
  GeneralConfig record = Record("");
  record.ProjectId = "";
  metadata_.updateConfigUsingMeta(i, j, record, &current);
  EXPECT_EQ(record.InstanceId, "cur-id");
  EXPECT_EQ(record.ProjectId, "conf-project");
  EXPECT_EQ(record.ExternalService, "cur-svc");
  EXPECT_EQ(j, 1);
  EXPECT_EQ(get_.Calls(kMetaUrl), 0);
}

TEST_F(MetadataTest, IdentityDocuments) {
  const struct {
    const char* name;
    std::string doc;
    bool ok;
    const char* external_service;
    const char* app_task;
  } cases[] = {
      {"physical gives the bare-metal service", MetaDoc("m", R"("physical.xlarge")"), true, "SERVICE.ZUB", "task-1"},
      {"other resource codes give an empty service", MetaDoc("m", R"("c6.large")"), true, "", "task-1"},
      {"a non-text resource code is taken as its text", MetaDoc("m", R"({"kind":"physical"})"), true, "SERVICE.ZUB",
       "task-1"},
      {"missing app task keeps the file's", MetaDoc("m", R"("c6")", ""), true, "", "conf-task"},
      {"missing resource code fails", R"({"uuid":"m","project_id":"p","meta":{}})", false, "conf-svc", "conf-task"},
      {"missing uuid fails", R"({"project_id":"p","meta":{"metering.resourcespeccode":"x"}})", false, "conf-svc",
       "conf-task"},
      {"uuid not a string fails", R"({"uuid":5,"project_id":"p","meta":{"metering.resourcespeccode":"x"}})", false,
       "conf-svc", "conf-task"},
      {"a dotted path is not the dotted key",
       R"({"uuid":"m","project_id":"p","meta":{"metering":{"resourcespeccode":"physical"}}})", false, "conf-svc",
       "conf-task"},
      {"not JSON fails", "<html>", false, "conf-svc", "conf-task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::CredentialState credentials;
    FakeGet get;
    get.Set(kMetaUrl, c.doc);
    agent::testing::SimulatedClock clock{kNow};
    Metadata metadata(credentials, get.Func(), clock);
    logs_.Clear();
    GeneralConfig record = Record();
    record.ExternalService = "conf-svc";
    record.AppTask = "conf-task";
    metadata.updateBasicInfo(record);
    EXPECT_EQ(metadata.CachedMetaData().has_value(), c.ok);
    EXPECT_EQ(record.InstanceId, c.ok ? "m" : "conf-id");
    EXPECT_EQ(record.ExternalService, c.external_service);
    EXPECT_EQ(record.AppTask, c.app_task);
    EXPECT_EQ(logs_.Count(err, "Can not load openstack meta data, err is "), c.ok ? 0u : 1u);
  }
}

TEST_F(MetadataTest, FailedIdentityFetchIsRetriedAtTheNextStep) {
  int i = 0;
  int j = 0;
  GeneralConfig first = Record();
  metadata_.updateConfigUsingMeta(i, j, first, nullptr);  // service unreachable
  EXPECT_EQ(first.InstanceId, "conf-id");
  get_.Set(kMetaUrl, MetaDoc());
  GeneralConfig second = Record();
  metadata_.updateConfigUsingMeta(i, j, second, &first);  // load 2 is scheduled
  EXPECT_EQ(second.InstanceId, "meta-id");
}

TEST_F(MetadataTest, ExpiryDecidesTheRefresh) {
  const auto in = [](std::chrono::seconds ahead) {
    const auto t = std::chrono::floor<std::chrono::seconds>(kNow + ahead);
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{t - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02lld.000000Z", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                  static_cast<long long>(hms.seconds().count()));
    return std::string(buf);
  };
  const struct {
    const char* name;
    std::string expires_at;
    bool refresh;
    bool parse_error;
  } cases[] = {
      {"4 minutes ahead", in(4min), true, false},
      {"exactly 5 minutes ahead", in(5min), true, false},
      {"6 minutes ahead", in(6min), false, false},
      {"already expired", in(-1h), true, false},
      {"three fraction digits", "2020-01-31T08:01:00.000Z", false, true},
      {"no fraction", "2020-01-31T08:01:00Z", false, true},
      {"offset instead of Z", "2020-01-31T08:01:00.000000+00:00", false, true},
      {"impossible date", "2020-02-30T08:01:00.000000Z", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    EXPECT_EQ(metadata_.isNeedFreshAKSK({"AK", "SECRET-sk", "TOKEN-xyz", c.expires_at}), c.refresh);
    EXPECT_EQ(logs_.Count(err, "Failed to get format expired time:"), c.parse_error ? 1u : 0u);
    EXPECT_EQ(logs_.Count(info, "Need to update aksk"), c.refresh ? 1u : 0u);
  }
  EXPECT_TRUE(metadata_.isNeedFreshAKSK({}));  // nothing held yet

  // Two rejections in a row with the temporary credentials in force force a refresh.
  credentials_.SetConf("ak", "sk");
  credentials_.RecordSendOutcome(true);
  EXPECT_FALSE(metadata_.isNeedFreshAKSK({"AK", "S", "T", in(1h)}));
  credentials_.RecordSendOutcome(true);
  EXPECT_TRUE(metadata_.isNeedFreshAKSK({"AK", "S", "T", in(1h)}));
  // With the configured keys in force nothing is fetched.
  credentials_.RecordSendOutcome(true);
  ASSERT_FALSE(credentials_.UseApiAksk());
  EXPECT_FALSE(metadata_.isNeedFreshAKSK({}));
}

TEST_F(MetadataTest, CredentialFetchThroughTheLoads) {
  // First load: fetched; later loads refresh only once the expiry is 5 minutes away.
  get_.Set(kMetaUrl, MetaDoc());
  get_.Set(kKeyUrl, KeyDoc("2020-01-31T08:10:00.000000Z"));
  int i = 0;
  int j = 0;
  GeneralConfig record = Record();
  metadata_.updateConfigUsingMeta(i, j, record, nullptr);
  EXPECT_EQ(get_.Calls(kKeyUrl), 1);
  EXPECT_EQ(credentials_.Api().access, "AK-TEMP");

  clock_.SetWall(kNow + 4min);  // 6 minutes left
  GeneralConfig second = Record();
  metadata_.updateConfigUsingMeta(i, j, second, &record);
  EXPECT_EQ(get_.Calls(kKeyUrl), 1);

  clock_.SetWall(kNow + 6min);  // 4 minutes left
  get_.Set(kKeyUrl, KeyDoc("2020-01-31T09:10:00.000000Z", "AK-NEW"));
  GeneralConfig third = Record();
  metadata_.updateConfigUsingMeta(i, j, third, &second);
  EXPECT_EQ(get_.Calls(kKeyUrl), 2);
  EXPECT_EQ(credentials_.Api().access, "AK-NEW");
  EXPECT_EQ(logs_.Count(info, "Call " + kKeyUrl + " successfully"), 2u);
  ExpectNoSecretLogged();
}

TEST_F(MetadataTest, CredentialDocumentsThatAreRejected) {
  const SecurityData held{"AK-OLD", "SECRET-old", "TOKEN-old", ""};
  const struct {
    const char* name;
    std::expected<std::string, std::string> answer;
    bool invalid;       // AkskStrInvalid after three attempts
    int parse_errors;   // "Failed to parse AKSK:" lines
  } cases[] = {
      {"lacks securitytoken",
       R"({"credential":{"access":"a","secret":"SECRET-sk","expires_at":"2020-01-31T09:00:00.000000Z"}})", true, 0},
      {"transport errors", std::unexpected(std::string("connection refused")), true, 0},
      {"names present but a member is not text",
       R"({"credential":{"access":1,"secret":"s","securitytoken":"t","expires_at":"e"}})", false, 1},
      {"broken document around a secret",
       "{\"credential\":{\"access\":\"a\",\"secret\":\"s\",\"expires_at\":\"e\",\"securitytoken\":\"TOKEN-xyz\x01\"}}",
       false, 1},
      {"names present outside credential", R"({"access":"","secret":"","securitytoken":"","expires_at":""})", false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::CredentialState credentials;
    credentials.SetApi(held);  // expiry does not parse: force the fetch through rule 1 instead
    credentials.SetConf("ak", "sk");
    credentials.RecordSendOutcome(true);
    credentials.RecordSendOutcome(true);
    FakeGet get;
    get.Set(kKeyUrl, c.answer);
    agent::testing::SimulatedClock clock{kNow};
    Metadata metadata(credentials, get.Func(), clock);
    logs_.Clear();
    auto r = metadata.getAKSKFromOpenStack(kEndpoint);
    if (c.invalid) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), &config::AkskStrInvalid);
      EXPECT_EQ(get.Calls(kKeyUrl), 3);
      EXPECT_EQ(logs_.Count(err, "AKSK data is invalid"), 1u);
    } else {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
      EXPECT_EQ(get.Calls(kKeyUrl), 1);
    }
    EXPECT_EQ(logs_.Count(err, "Failed to parse AKSK:"), static_cast<std::size_t>(c.parse_errors));
    if (!c.answer) {
      EXPECT_EQ(logs_.Count(err, "Call " + kKeyUrl + " error: connection refused"), 3u);
    }
    EXPECT_EQ(credentials.Api().access, "AK-OLD");  // the previous credentials stay

    // Through updateAKSK the failure is a warning with the error's text.
    logs_.Clear();
    metadata.updateAKSK(Record());
    EXPECT_EQ(logs_.Count(warn, "Failed to get aksk data from openstack, aksk data is invalid"), c.invalid ? 1u : 0u);
  }
  ExpectNoSecretLogged();
}

TEST(MetadataPure, ValidityTestAndParsing) {
  EXPECT_TRUE(isOpenStackAKSKJsonValid("expires_at access secret securitytoken"));
  EXPECT_FALSE(isOpenStackAKSKJsonValid("expires_at access secret"));
  auto parsed = parseSecurityToken(KeyDoc("2020-01-31T08:30:00.000000Z"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->access, "AK-TEMP");
  EXPECT_EQ(parsed->securitytoken, "TOKEN-xyz");
  EXPECT_EQ(parsed->expires_at, "2020-01-31T08:30:00.000000Z");
  auto expiry = ParseExpiry("2020-01-31T08:30:00.123456Z");
  ASSERT_TRUE(expiry);
  EXPECT_EQ(*expiry, std::chrono::sys_days{std::chrono::January / 31 / 2020} + 8h + 30min);
  EXPECT_EQ(FormatMetaData({"i", "p", "", "s", "t"}), "{i p  s t}");
}

// The configuration with its metadata step, as the wiring connects them.
TEST_F(MetadataTest, FirstLoadFetchesIdentityAndCredentialsForReaders) {
  agent::testing::TempDir temp("metadata");
  const std::string dir = temp.Path();
  {
    std::ofstream out(dir + "/conf.json");
    out << R"({"InstanceId":"conf-id","AccessKey":"AK-CONF","SecretKey":"SK-CONF-secret",)"
        << R"("AKSKToken":"FILE-TOKEN","MetadataEndpoint":")" << kEndpoint << "\"}";
  }
  get_.Set(kMetaUrl, MetaDoc("meta-id", R"("physical.s1")"));
  get_.Set(kKeyUrl, KeyDoc("2020-01-31T09:00:00.000000Z"));
  runtime::ConfigTimings timings;
  timings.init_retry = 10ms;
  timings.reload_retry = 10ms;
  runtime::SystemClock loads;  // the store's retries, were the file unreadable
  runtime::SystemFiles files;
  config::ConfigStore store(dir, credentials_, loads, files, timings);
  store.SetMetadataStep(&metadata_);
  auto c = store.GetConfig();
  EXPECT_EQ(c->InstanceId, "meta-id");
  EXPECT_EQ(c->ExternalService, "SERVICE.ZUB");
  EXPECT_EQ(c->AccessKey, "AK-TEMP");
  EXPECT_EQ(c->AKSKToken, "TOKEN-xyz");
  for (int k = 0; k < 3; ++k) credentials_.RecordSendOutcome(true);
  c = store.GetConfig();
  EXPECT_EQ(c->AccessKey, "AK-CONF");
  EXPECT_EQ(c->AKSKToken, "");  // the file's token never reaches a reader
  ExpectNoSecretLogged();
}

}  // namespace
}  // namespace agent::core::metadata
