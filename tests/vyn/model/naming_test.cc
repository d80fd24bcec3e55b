#include "vyn/model/naming.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace agent::vyn::model {
namespace {

constexpr char kProcHash[] = "55ee2746b1d46aba37ca42f988340729";  // svchost.exe with pid 812

struct Expected {
  std::string name;
  std::optional<VynMetricExtraInfo> extra;
};

VynMetricExtraInfo Origin(std::string origin) { return {.OriginMetricName = std::move(origin)}; }

// Every record BuildVynMetricData emits for one metric: hashed names, extra info and legacy twins.
TEST(NamingTest, RecordsEmittedPerMetric) {
  const std::string hash(kProcHash);
  const struct {
    const char* label;
    Metric metric;
    std::vector<Expected> records;
  } cases[] = {
      {"plain name", {.MetricName = "cpu_usage"}, {{"cpu_usage", std::nullopt}}},
      {"drive letter",
       {.MetricName = "disk_free", .MetricPrefix = "C:"},
       {{"id_d9dfbb0cbb21f47fa36b2de67d49c01d",
         VynMetricExtraInfo{.OriginMetricName = "disk_free", .MetricPrefix = "C:"}},
        {"C_disk_free", std::nullopt}}},
      {"mount path",
       {.MetricName = "disk_free", .MetricPrefix = "/data/db"},
       {{"id_3fcc97bab5c3034baa3fd7184b94e61f",
         VynMetricExtraInfo{.OriginMetricName = "disk_free", .MetricPrefix = "/data/db"}},
        {"SlAsHdataSlAsHdb_disk_free", std::nullopt}}},
      {"legacy name that needs its own alias",
       {.MetricName = "disk_free", .MetricPrefix = "/data-1"},
       {{"id_83757b3f03776caa0e0941da78c58d56",
         VynMetricExtraInfo{.OriginMetricName = "disk_free", .MetricPrefix = "/data-1"}},
        {"id_804910f75947e92b05cc9feb2dae9699", Origin("SlAsHdata-1_disk_free")}}},
      {"process cpu",
       {.MetricName = "proc_cpu", .MetricPrefix = hash},
       {{"id_37bf2cafc3a28814f9f53a969a5bf64a",
         VynMetricExtraInfo{.OriginMetricName = "proc_cpu", .MetricPrefix = hash}},
        {"proc_" + hash + "_cpu", std::nullopt}}},
      {"specified process count",
       {.MetricName = "proc_specified_count",
        .MetricValue = 2,
        .MetricPrefix = hash,
        .CustomProcName = "java -jar app.jar"},
       {{"id_8c2cb0023f854e92b57fada0d75c21d1",
         VynMetricExtraInfo{.OriginMetricName = "proc_specified_count",
                            .MetricPrefix = hash,
                            .CustomProcName = "java -jar app.jar"}},
        {"proc_" + hash + "_specified_count", std::nullopt}}},
      {"plugin name with a dot",
       {.MetricName = "my.metric"},
       {{"id_4bad28df09107d86c825656ed20aa44e", Origin("my.metric")}}},
      {"64-byte identifier", {.MetricName = std::string(64, 'a')}, {{std::string(64, 'a'), std::nullopt}}},
      {"65-byte identifier",
       {.MetricName = std::string(65, 'a')},
       {{"id_c743a45e0d2e6a95cb859adae0248435", Origin(std::string(65, 'a'))}}},
      {"65 bytes starting with a digit", {.MetricName = "1" + std::string(64, 'a')},
       {{"1" + std::string(64, 'a'), std::nullopt}}},
      {"blank in the name", {.MetricName = "my metric.x"}, {{"my metric.x", std::nullopt}}},
      {"volume prefix alone",
       {.MetricName = "disk_free", .MetricPrefix = "volumeSlAsH", .CustomProcName = "ignored"},
       {{"id_4ef6d58d9134965c7617276a2f41dd9c",
         VynMetricExtraInfo{.OriginMetricName = "disk_free", .MetricType = "volume"}},
        {"volumeSlAsH_disk_free", std::nullopt}}},
      {"volume prefix with a path",
       {.MetricName = "disk_free", .MetricPrefix = "volumeSlAsHdata"},
       {{"id_bad5e99b6f2ab14063469fb24ecb4b37",
         VynMetricExtraInfo{
             .OriginMetricName = "disk_free", .MetricPrefix = "data", .MetricType = "volume"}},
        {"volumeSlAsHdata_disk_free", std::nullopt}}},
      {"10-byte near-volume prefix",
       {.MetricName = "disk_free", .MetricPrefix = "volumeSlAs"},
       {{"id_d472f142558c21d6497acc218f4845a8",
         VynMetricExtraInfo{.OriginMetricName = "disk_free", .MetricPrefix = "volumeSlAs"}},
        {"volumeSlAs_disk_free", std::nullopt}}},
      {"gpu slot",
       {.MetricName = "gpu_usage_gpu", .MetricPrefix = "0"},
       {{"id_523788a972d6cd43d1c53c2127f33df9",
         VynMetricExtraInfo{.OriginMetricName = "gpu_usage_gpu", .MetricPrefix = "0"}},
        {"slot0_gpu_usage_gpu", std::nullopt}}},
      {"md device",
       {.MetricName = "raid_device", .MetricPrefix = "md0"},
       {{"id_c9a0314d5ee619dcf9793185bcb3e333",
         VynMetricExtraInfo{.OriginMetricName = "raid_device", .MetricPrefix = "md0"}},
        {"md0_raid_device", std::nullopt}}},
      {"prefix without a legacy rule",
       {.MetricName = "net_bitSent", .MetricPrefix = "eth0"},
       {{"id_7c34e575dec8db445fe3b7ad30bbbd08",
         VynMetricExtraInfo{.OriginMetricName = "net_bitSent", .MetricPrefix = "eth0"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const VynMetricDataArr records =
        BuildVynMetricData({.CollectTime = 1, .Data = {c.metric}}, true, {.InstanceId = "i-1"});
    ASSERT_EQ(records.size(), c.records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].Metric.MetricName, c.records[i].name) << "record " << i;
      EXPECT_EQ(records[i].Metric.MetricExtraInfo, c.records[i].extra) << "record " << i;
    }
  }
}

TEST(NamingTest, LegacyNames) {
  const struct {
    const char* name;
    const char* prefix;
    const char* old_name;
  } cases[] = {
      {"cpu_usage", "", "cpu_usage"},
      {"disk_free", "C:", "C_disk_free"},
      {"disk_free", "/", "SlAsH_disk_free"},
      {"proc_mem", "P", "proc_P_mem"},
      // Only the piece up to the next "proc" survives.
      {"proc_procx_y", "P", "proc_P_"},
      {"gpu_usage_mem", "1", "slot1_gpu_usage_mem"},
      {"x_device", "md127", "md127_x_device"},
      {"x_device", "sda", ""},
      {"mem_free", "P", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getOldMetricName(c.name, c.prefix), c.old_name) << c.name << " / " << c.prefix;
  }
}

TEST(NamingTest, AliasOnlyForSeparatorsAndLongIdentifiers) {
  const struct {
    std::string name;
    bool hashed;
  } cases[] = {
      {"", false},
      {"cpu_usage", false},
      {"a/b", true},
      {"/", true},
      {"-", true},
      {"a~b", true},
      {"a_b.c-d~e/f", true},
      {"a:b", false},
      {"a.b:c", false},
      {"a.b\n", false},
      {"caf\xc3\xa9.x", false},
      {std::string(64, 'z'), false},
      {std::string(65, 'z'), true},
      {"_" + std::string(64, 'z'), false},
  };
  for (const auto& c : cases) {
    const std::string alias = AliasMetricName(c.name);
    if (c.hashed) {
      EXPECT_EQ(alias, generateHashID(c.name)) << c.name;
    } else {
      EXPECT_EQ(alias, "") << c.name;
    }
  }
}

TEST(NamingTest, HashIdentifiers) {
  EXPECT_EQ(GenerateHashID("svchost.exe", 812), kProcHash);
  EXPECT_EQ(GenerateHashIDByPname("svchost.exe812"), kProcHash);
  EXPECT_EQ(GenerateHashID("a", -1), GenerateHashIDByPname("a-1"));
  EXPECT_EQ(generateHashID(""), "id_d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetMountPrefix("C:"), "C_");
  EXPECT_EQ(GetMountPrefix("/data/db"), "SlAsHdataSlAsHdb_");
}

TEST(NamingTest, Namespace) {
  const struct {
    const char* external_service;
    bool zub_flag;
    std::string_view name_space;
  } cases[] = {
      {"", false, "AGT.OVK"},
      {"SERVICE.ZUB", false, "SERVICE.ZUB"},
      {"", true, "SERVICE.ZUB"},
      {"other", true, "SERVICE.ZUB"},
      {"service.zub", false, "AGT.OVK"},
      {"SERVICE.ZUB ", false, "AGT.OVK"},
  };
  for (const auto& c : cases) {
    const MetricIdentity identity{
        .InstanceId = "i-1", .ExternalService = c.external_service, .ZubFlag = c.zub_flag};
    const auto records =
        BuildVynMetricData({.Data = {{.MetricName = "cpu_usage"}, {.MetricName = "x.y"}}}, true,
                           identity);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
      EXPECT_EQ(r.Metric.Namespace, c.name_space) << c.external_service << " " << c.zub_flag;
    }
  }
}

TEST(NamingTest, RecordFieldsFollowTheSample) {
  const InputMetric input{.CollectTime = 1700000040000,
                          .Type = "disk",
                          .Data = {{.MetricName = "disk_free", .MetricValue = 35.2689, .MetricPrefix = "C:"},
                                   {.MetricName = "plugin_x", .MetricValue = 3.14159}}};
  const InputMetric before = input;
  for (bool aggregated : {true, false}) {
    const auto records = BuildVynMetricData(input, aggregated, {.InstanceId = "i-abc"});
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
      ASSERT_EQ(r.Metric.Dimensions.size(), 1u);
      EXPECT_EQ(r.Metric.Dimensions[0], (DimensionType{.Name = "instance_id", .Value = "i-abc"}));
      EXPECT_EQ(r.TTL, aggregated ? 172800 : 3600);
      EXPECT_EQ(r.CollectTime, 1700000040000);
    }
    // The legacy twin repeats value and unit of the record it follows.
    EXPECT_EQ(records[0].Value, 35.27);
    EXPECT_EQ(records[0].Unit, "GB");
    EXPECT_EQ(records[1].Value, 35.27);
    EXPECT_EQ(records[1].Unit, "GB");
    EXPECT_EQ(records[2].Value, 3.14);
    EXPECT_EQ(records[2].Unit, "");
  }
  EXPECT_EQ(input, before);
  EXPECT_TRUE(BuildVynMetricData({.CollectTime = 5}, true, {}).empty());
}

TEST(NamingTest, TwoDecimalRounding) {
  const struct {
    double in;
    double out;
  } cases[] = {
      {1.005, 1}, {2.675, 2.67}, {0.125, 0.12}, {0.375, 0.38}, {12.345, 12.35},
      {3.14159, 3.14}, {-1.555, -1.55}, {100, 100}, {1e300, 1e300}, {0, 0},
  };
  for (const auto& c : cases) {
    const auto records = BuildVynMetricData({.Data = {{.MetricName = "x", .MetricValue = c.in}}}, true, {});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Value, c.out) << c.in;
  }
}

TEST(NamingTest, UnitTable) {
  EXPECT_EQ(metricUnitMap().size(), 61u);
  const struct {
    const char* name;
    const char* unit;
  } cases[] = {
      {"cpu_usage", "%"},          {"gpu_usage_mem", "%"},
      {"mem_cached", "GB"},        {"net_bitRecv", "bit/s"},
      {"net_packetSent", "Count/s"}, {"disk_agt_write_bytes_rate", "Byte/s"},
      {"disk_agt_read_requests_rate", "Request/s"}, {"disk_readTime", "ms/Count"},
      {"proc_specified_count", "Count"}, {"disk_read_bytes_per_operation", "Byte/op"},
      {"disk_io_svctm", "ms/op"},  {"load_average15", ""},
      {"gpu_performance_state", ""}, {"my.metric", ""},
      {"CPU_USAGE", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getUnitByMetric(c.name), c.unit) << c.name;
}

TEST(NamingTest, TrimmedMetrics) {
  const std::vector<Metric> metrics{{.MetricName = "a"}, {.MetricName = "b"}, {.MetricName = "c"}};
  EXPECT_EQ(GetTrimmedMetrics(metrics, 2), (std::vector<Metric>{metrics[0], metrics[1]}));
  EXPECT_EQ(GetTrimmedMetrics(metrics, 3), metrics);
  EXPECT_EQ(GetTrimmedMetrics(metrics, 10), metrics);
  EXPECT_TRUE(GetTrimmedMetrics(metrics, 0).empty());
}

}  // namespace
}  // namespace agent::vyn::model
