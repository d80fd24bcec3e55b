// What plugin programs print, read as each of the three kinds (one sample for default plugins,
// finished metric records for custom monitor plugins, events for event plugins) and turned into
// the bodies the agent would post.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/json.h"
#include "fuzz/support.h"
#include "vyn/model/naming.h"
#include "vyn/plugins/kinds.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::InstallFormattingLoggers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace plugins = agent::vyn::plugins;
  namespace json = agent::core::json;
  const plugins::Output output{.text = std::string(agent::fuzz::Text(data, size)), .truncated = false};
  if (auto sample = plugins::DefaultKind::Parse(output, 4242)) {
    const agent::vyn::model::MetricIdentity identity{.InstanceId = "i-fuzz", .ExternalService = "", .ZubFlag = false};
    (void)json::Encode(agent::vyn::model::BuildVynMetricData(**sample, true, identity));
  }
  if (auto records = plugins::CustomMonitorKind::Parse(output, 4242)) (void)json::Encode(*records);
  if (auto events = plugins::EventKind::Parse(output, 4242)) (void)json::Encode(*events);
  agent::fuzz::ExpectDocumentRereadSame(output.text);
  agent::fuzz::ExpectRecordRereadSame<agent::vyn::model::InputMetric>(output.text);
  agent::fuzz::ExpectRecordRereadSame<agent::vyn::model::VynMetricDataArr>(output.text);
  agent::fuzz::ExpectRecordRereadSame<agent::vyn::model::VynEventDataArr>(output.text);
  return 0;
}
