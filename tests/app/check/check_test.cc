// The pure rules of agent-check: addresses, HTTP dates and clock skew, misspelt keys, the
// indented output and the command line.
#include <gtest/gtest.h>

#include <sstream>

#include "app/check/check.h"
#include "app/check/collect.h"
#include "app/check/endpoints.h"
#include "app/check/key_typos.h"
#include "core/config/general_config.h"
#include "core/json/json.h"

namespace agent::app::check {
namespace {

using std::chrono::seconds;

TEST(CheckAddress, VerdictsFollowRoleSchemeAndLoopbackPort) {
  const AddressRules strict{.unprivileged_port_start = 1024, .allow_loopback = false};
  const AddressRules loose{.unprivileged_port_start = 1024, .allow_loopback = true};
  const AddressRules low_start{.unprivileged_port_start = 80, .allow_loopback = false};
  const struct {
    EndpointRole role;
    const char* url;
    const AddressRules& rules;
    Verdict want;
    const char* says;
  } cases[] = {
      {EndpointRole::kMonitoring, "", strict, Verdict::kFail, "not set"},
      {EndpointRole::kAssistant, "", strict, Verdict::kWarn, "the assistant is off"},
      {EndpointRole::kMetadata, "", strict, Verdict::kOk, "169.254.169.254"},
      {EndpointRole::kMonitoring, "https://monitor.example.com", strict, Verdict::kOk, "https"},
      {EndpointRole::kAssistant, "https://assist.example.com:8443/base", strict, Verdict::kOk, "https"},
      {EndpointRole::kMonitoring, "http://monitor.example.com", strict, Verdict::kWarn, "plain http"},
      {EndpointRole::kAssistant, "http://assist.example.com", strict, Verdict::kFail, "runs as root"},
      {EndpointRole::kMetadata, "http://169.254.169.254", strict, Verdict::kOk, "metadata service speaks"},
      {EndpointRole::kMonitoring, "http://127.0.0.1:18080", strict, Verdict::kFail, "any local user"},
      {EndpointRole::kAssistant, "http://127.0.0.1:18080", strict, Verdict::kFail, "tasks run as root"},
      {EndpointRole::kMetadata, "http://127.0.0.1:18080", strict, Verdict::kFail, "any local user"},
      {EndpointRole::kMonitoring, "http://localhost:8080", strict, Verdict::kFail, "port 8080"},
      {EndpointRole::kMonitoring, "http://[::1]:8080", strict, Verdict::kFail, "port 8080"},
      {EndpointRole::kMonitoring, "http://127.4.5.6:1024", strict, Verdict::kFail, "port 1024"},
      {EndpointRole::kMonitoring, "http://0.0.0.0:9000", strict, Verdict::kFail, "port 9000"},
      {EndpointRole::kMonitoring, "https://127.0.0.1", strict, Verdict::kOk, "only a privileged user"},
      {EndpointRole::kMonitoring, "http://127.0.0.1:1023", strict, Verdict::kOk, "only a privileged user"},
      {EndpointRole::kMonitoring, "http://127.0.0.1:443", low_start, Verdict::kFail, "from 80 up"},
      {EndpointRole::kMonitoring, "http://127.0.0.1:18080", loose, Verdict::kOk, "--allow-loopback"},
      {EndpointRole::kMonitoring, "http://128.0.0.1:18080", strict, Verdict::kWarn, "plain http"},
      {EndpointRole::kMonitoring, "https://monitor.example.com/", strict, Verdict::kWarn, "//V1.0"},
      {EndpointRole::kMonitoring, "ftp://monitor.example.com", strict, Verdict::kFail, "http and https only"},
      {EndpointRole::kMonitoring, "monitor.example.com", strict, Verdict::kFail, "no URL"},
      {EndpointRole::kMonitoring, "https://monitor.example.com:99999", strict, Verdict::kFail, "no URL"},
      {EndpointRole::kMonitoring, "https://monitor.example.com?x=1", strict, Verdict::kFail, "query"},
  };
  for (const auto& c : cases) {
    const Finding f = CheckAddress(c.role, c.url, c.rules);
    EXPECT_EQ(f.verdict, c.want) << c.url << ": " << f.text;
    EXPECT_NE(f.text.find(c.says), std::string::npos) << c.url << ": " << f.text;
    EXPECT_EQ(f.subject, RoleSubject(c.role));
  }
}

TEST(CheckClock, HttpDatesAndSkewVerdicts) {
  using namespace std::chrono;
  const auto parsed = ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37));
  EXPECT_EQ(UtcText(*parsed), "1994-11-06 08:49:37 UTC");
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sunday, 06-Nov-94 08:49:37 GMT",
                          "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(bad)) << bad;
  }
  const struct {
    seconds skew;
    Verdict want;
    const char* says;
  } cases[] = {{seconds(0), Verdict::kOk, "within 0 s"},
               {seconds(-59), Verdict::kOk, "within 59 s"},
               {seconds(90), Verdict::kWarn, "90 s ahead of"},
               {seconds(-899), Verdict::kWarn, "14 min 59 s behind"},
               {seconds(-1200), Verdict::kFail, "20 min 0 s behind"},
               {seconds(1200), Verdict::kFail, "refused past 15 minutes"}};
  for (const auto& c : cases) {
    const Finding f = ClockFinding(c.skew);
    EXPECT_EQ(f.verdict, c.want) << c.skew.count() << ": " << f.text;
    EXPECT_NE(f.text.find(c.says), std::string::npos) << f.text;
  }
}

TEST(CheckKeys, MisspeltKeysAreFoundAndReaderMatchesAreNot) {
  const auto known = KnownKeys<core::config::GeneralConfig>();
  EXPECT_EQ(known.front(), "InstanceId");
  EXPECT_EQ(known.size(), 18u);
  const struct {
    const char* key;
    const char* meant;  // empty: no typo
  } cases[] = {{"InstanceId", ""},
               {"instanceid", ""},  // the reader matches letter case on its own
               {"InstanceID", ""},
               {"InstnaceId", "InstanceId"},
               {"MetadataEndpont", "MetadataEndpoint"},
               {"cpu-first-pct-threshold", "cpu_first_pct_threshold"},
               {"CaBundle_File", "CaBundleFile"},
               {"Comment", ""},
               {"Zub", ""}};
  for (const auto& c : cases) EXPECT_EQ(LooksLike(c.key, known), c.meant) << c.key;
  const auto doc = core::json::Parse(R"({"Endpiont":"x","Endpoint":"y","note":1})");
  ASSERT_TRUE(doc);
  const auto typos = FindTypos(*doc, {"Enable", "Endpoint", "EnablePlugin", "ExternalService"});
  ASSERT_EQ(typos.size(), 1u);
  EXPECT_EQ(typos[0].key, "Endpiont");
  EXPECT_EQ(typos[0].known, "Endpoint");
}

TEST(CheckCollect, IndentAddsOnlyWhiteSpace) {
  const std::string compact =
      R"({"a":[1,2.5,{"b":"x, {y}: \"z\" \\"}],"c":{},"d":[],"e":null,"f":"\u003c"})";
  const std::string indented = Indent(compact);
  EXPECT_EQ(indented,
            "{\n  \"a\": [\n    1,\n    2.5,\n    {\n      \"b\": \"x, {y}: \\\"z\\\" \\\\\"\n    }\n  ],\n"
            "  \"c\": {},\n  \"d\": [],\n  \"e\": null,\n  \"f\": \"\\u003c\"\n}");
  EXPECT_EQ(core::json::Parse(indented), core::json::Parse(compact));
}

TEST(CheckCommandLine, FlagsAndFolder) {
  std::ostringstream err;
  auto parsed = ParseOptions({"--allow-loopback", "/opt/agent/bin"}, err);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->allow_loopback);
  EXPECT_FALSE(parsed->collect);
  EXPECT_EQ(parsed->dir, "/opt/agent/bin");
  parsed = ParseOptions({"--collect", "--plugins"}, err);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->collect && parsed->plugins && parsed->dir.empty());
  EXPECT_FALSE(ParseOptions({"--plugins"}, err));
  EXPECT_FALSE(ParseOptions({"a", "b"}, err));
  EXPECT_FALSE(ParseOptions({"--frobnicate"}, err));
}

}  // namespace
}  // namespace agent::app::check
