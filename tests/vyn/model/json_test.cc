#include <gtest/gtest.h>

#include <string>

#include "core/json/json.h"
#include "vyn/model/event.h"
#include "vyn/model/metric.h"
#include "vyn/model/naming.h"
#include "vyn/model/process_info.h"

namespace agent::vyn::model {
namespace {

namespace json = agent::core::json;

TEST(ModelJsonTest, MetricPostOfATypicalSample) {
  const InputMetric sample{
      .CollectTime = 1700000040000,
      .Type = "aggregate",
      .Data = {
          {.MetricName = "cpu_usage", .MetricValue = 12.3456},
          {.MetricName = "disk_free", .MetricValue = 35.2689, .MetricPrefix = "C:"},
          {.MetricName = "disk_usedPercent", .MetricValue = 100, .MetricPrefix = "volumeSlAsH"},
          {.MetricName = "my.metric", .MetricValue = 0.125},
      }};
  // "<" and ">" are escaped as the peers' JSON writer does.
  const std::string dims = R"("dimensions":[{"name":"instance_id","value":"i-\u003c1\u003e"}])";
  const std::string tail = R"("ttl":172800,"collect_time":1700000040000,)";
  const std::string expected =
      std::string("[") +
      // plain name
      R"({"metric":{"namespace":"AGT.OVK",)" + dims + R"(,"metric_name":"cpu_usage"},)" + tail +
      R"("value":12.35,"unit":"%"},)" +
      // hashed C:disk_free, then its legacy twin
      R"({"metric":{"namespace":"AGT.OVK",)" + dims +
      R"(,"metric_name":"id_d9dfbb0cbb21f47fa36b2de67d49c01d","extra_info":{"origin_metric_name":"disk_free","metric_prefix":"C:"}},)" +
      tail + R"("value":35.27,"unit":"GB"},)" +
      R"({"metric":{"namespace":"AGT.OVK",)" + dims + R"(,"metric_name":"C_disk_free"},)" + tail +
      R"("value":35.27,"unit":"GB"},)" +
      // volume prefix: empty extra-info prefix is left out
      R"({"metric":{"namespace":"AGT.OVK",)" + dims +
      R"(,"metric_name":"id_2489e53067b4fcee6312b9dca4cd6684","extra_info":{"origin_metric_name":"disk_usedPercent","metric_type":"volume"}},)" +
      tail + R"("value":100,"unit":"%"},)" +
      R"({"metric":{"namespace":"AGT.OVK",)" + dims +
      R"(,"metric_name":"volumeSlAsH_disk_usedPercent"},)" + tail + R"("value":100,"unit":"%"},)" +
      // plugin name with a dot
      R"({"metric":{"namespace":"AGT.OVK",)" + dims +
      R"(,"metric_name":"id_4bad28df09107d86c825656ed20aa44e","extra_info":{"origin_metric_name":"my.metric"}},)" +
      tail + R"("value":0.12,"unit":""})" + "]";
  const auto records = BuildVynMetricData(sample, true, {.InstanceId = "i-<1>"});
  const std::string text = json::Encode(records);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.find('<'), std::string::npos);

  // Custom monitor plugins print this same form; it reads back to the same records.
  const auto decoded = json::Decode<VynMetricDataArr>(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, records);

  // A plugin's null extra info stays absent, and keys the records lack are dropped on re-encoding.
  const auto plugin = json::Decode<VynMetricDataArr>(
      R"([{"metric":{"namespace":"N","dimensions":null,"metric_name":"m","extra_info":null,"x":1},)"
      R"("ttl":1,"collect_time":2,"value":1e21,"unit":"u","extra":true}])");
  ASSERT_TRUE(plugin.has_value()) << plugin.error();
  EXPECT_EQ(json::Encode(*plugin),
            R"([{"metric":{"namespace":"N","dimensions":[],"metric_name":"m"},"ttl":1,"collect_time":2,"value":1e+21,"unit":"u"}])");
  EXPECT_FALSE(json::Decode<VynMetricDataArr>(R"([{"ttl":"1"}])").has_value());
}

TEST(ModelJsonTest, PluginOutputsDecode) {
  const auto input = json::Decode<InputMetric>(
      R"({"collect_time":1700000000123,"type":"ignored","data":[)"
      R"({"metric_name":"a","metric_value":1.5},)"
      R"({"Metric_Name":"b","metric_value":2,"metric_prefix":"p","custom_proc_name":"c","other":1}]})");
  ASSERT_TRUE(input.has_value()) << input.error();
  EXPECT_EQ(*input, (InputMetric{.CollectTime = 1700000000123,
                                 .Data = {{.MetricName = "a", .MetricValue = 1.5},
                                          {.MetricName = "b",
                                           .MetricValue = 2,
                                           .MetricPrefix = "p",
                                           .CustomProcName = "c"}}}));
  EXPECT_EQ(json::Encode(input->Data[0]), R"({"metric_name":"a","metric_value":1.5})");
  EXPECT_FALSE(json::Decode<InputMetric>(R"({"collect_time":"1"})").has_value());

  const std::string events =
      R"([{"event_name":"disk full","time":1700000000000,"detail":{"resource_name":"r","event_state":"normal","event_level":"Major","event_user":"root"}},)"
      R"({"event_name":"e2","event_source":"s","time":5,"detail":{"content":"x","group_id":"g","resource_id":"id","resource_name":"","event_state":"","event_level":"","event_user":"","event_type":"t"}}])";
  const auto decoded = json::Decode<VynEventDataArr>(events + " ");
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].Detail.EventLevel, "Major");
  EXPECT_EQ(json::Encode(*decoded), events);
}

TEST(ModelJsonTest, ProcessInfoPost) {
  const ChProcessList list{
      {.Pid = 812, .Pname = "svchost.exe", .Status = true, .Cmdline = "svchost -k a&b", .CreateTime = 1700000000000},
      {.Pid = 4, .Pname = "gone"},
  };
  const ProcessInfoDB db = BuildProcessInfoByList(list, "i-1");
  EXPECT_EQ(json::Encode(db),
            R"({"instance_id":"i-1","processes":[)"
            R"({"process_hashid":"55ee2746b1d46aba37ca42f988340729","info":{"pid":812,"name":"svchost.exe","status":true,"cmdline":"svchost -k a\u0026b","create_time":1700000000000}},)"
            R"({"process_hashid":")" + GenerateHashID("gone", 4) +
                R"(","info":{"pid":4,"name":"gone","status":false,"cmdline":"","create_time":0}}]})");
  EXPECT_EQ(json::Encode(BuildProcessInfoByList({}, "i-1")), R"({"instance_id":"i-1","processes":null})");
  EXPECT_EQ(ProcessListText(list),
            " {PID is 812, Pname is svchost.exe, Cmdline is svchost -k a&b, CreateTime is 1700000000000}"
            " {PID is 4, Pname is gone, Cmdline is , CreateTime is 0}");
}

}  // namespace
}  // namespace agent::vyn::model
