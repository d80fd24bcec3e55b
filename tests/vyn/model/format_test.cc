#include "vyn/model/format.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vyn/model/naming.h"

namespace agent::vyn::model {
namespace {

TEST(ModelFormatTest, OneLineDumps) {
  const InputMetric sample{.CollectTime = 1700000040000,
                           .Type = "disk",
                           .Data = {{.MetricName = "disk_free", .MetricValue = 35.27, .MetricPrefix = "C:"},
                                    {.MetricName = "cpu_usage", .MetricValue = 1}}};
  EXPECT_EQ(fmt::format("{}", sample), "{1700000040000 disk [{disk_free 35.27 C: } {cpu_usage 1  }]}");
  EXPECT_EQ(fmt::format("{}", BuildVynMetricData(sample, false, {.InstanceId = "i-1"})),
            "[{{AGT.OVK [{instance_id i-1}] id_d9dfbb0cbb21f47fa36b2de67d49c01d {disk_free C:  }} "
            "3600 1700000040000 35.27 GB} "
            "{{AGT.OVK [{instance_id i-1}] C_disk_free <nil>} 3600 1700000040000 35.27 GB} "
            "{{AGT.OVK [{instance_id i-1}] cpu_usage <nil>} 3600 1700000040000 1 %}]");
  EXPECT_EQ(fmt::format("{}", VynEventDataArr{{.EventName = "e", .Time = 5, .Detail = {.EventLevel = "Major"}}}),
            "[{e  5 {     Major  }}]");
  EXPECT_EQ(fmt::format("{}", ChProcessList{{.Pid = 4, .Pname = "a", .Status = true}}), "[{4 a true  0}]");
}

}  // namespace
}  // namespace agent::vyn::model
