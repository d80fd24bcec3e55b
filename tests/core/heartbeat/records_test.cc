#include "core/heartbeat/records.h"

#include <gtest/gtest.h>

#include "core/heartbeat/channels.h"
#include "core/json/json.h"
#include "platform/build_info.h"

namespace agent::core::heartbeat {
namespace {

TEST(Records, StatusTexts) {
  const struct {
    StatusEnum status;
    const char* text;
  } cases[] = {
      {StatusRunning, "running"}, {StatusStopped, "stopped"}, {StatusUpgrading, "upgrading"},
      {3, "unknown"},             {-1, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(MapStatus(c.status), c.text) << c.status;
}

TEST(Records, HeartbeatJsonIsExact) {
  const struct {
    StatusEnum status;
    const char* detail;
    const char* json;
  } cases[] = {
      {StatusRunning, "",
       R"({"instance_id":"i-1","status":"running","time":1700000000000,"meta_data":{"version":"1.2.2",)"
       R"("os_name":"@OS@","os_arch":"amd64","VYN":{"enable":true,"detail":""}}})"},
      {StatusUpgrading, "a<b>&\"c",
       R"({"instance_id":"i-1","status":"upgrading","time":1700000000000,"meta_data":{"version":"1.2.2",)"
       R"("os_name":"@OS@","os_arch":"amd64","VYN":{"enable":true,"detail":"a\u003cb\u003e\u0026\"c"}}})"},
  };
  for (const auto& c : cases) {
    // The build's own system name ("linux", "windows").
    std::string expected = c.json;
    expected.replace(expected.find("@OS@"), 4, platform::OsName());
    EXPECT_EQ(json::Encode(NewHBEntity("i-1", c.status, 1700000000000, c.detail)), expected);
  }
}

TEST(Records, AnswerDecoding) {
  const struct {
    const char* body;
    HBResponse want;
  } cases[] = {
      {R"({"version":"1.2.2"})", {.Version = "1.2.2", .DownloadUrl = "", .VynConfig = "", .Md5 = ""}},
      {"{}", {}},
      // Keys match without regard to case; unknown keys are ignored.
      {R"({"VERSION":"2.0.0","Download_Url":"http://h/p.zip","VYN_CONFIG":"{\"a\":1}","Md5":"AB","other":[1]})",
       {.Version = "2.0.0", .DownloadUrl = "http://h/p.zip", .VynConfig = "{\"a\":1}", .Md5 = "AB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = json::Decode<HBResponse>(c.body);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->Version, c.want.Version);
    EXPECT_EQ(got->DownloadUrl, c.want.DownloadUrl);
    EXPECT_EQ(got->VynConfig, c.want.VynConfig);
    EXPECT_EQ(got->Md5, c.want.Md5);
  }
  EXPECT_FALSE(json::Decode<HBResponse>(R"({"version":122})").has_value());
  EXPECT_FALSE(json::Decode<HBResponse>("not json").has_value());
}

TEST(Records, QueueCapacities) {
  Channels channels;
  EXPECT_EQ(channels.heartBeatChan.Capacity(), 1u);
  EXPECT_EQ(channels.servicesChData.Capacity(), 20u);
  EXPECT_EQ(channels.chVynConfigChan.Capacity(), 20u);
}

}  // namespace
}  // namespace agent::core::heartbeat
