#include "core/heartbeat/records.h"

#include "core/version.h"
#include "platform/build_info.h"

namespace agent::core::heartbeat {

AgentStatus MapStatus(StatusEnum status) {
  switch (status) {
    case StatusRunning:
      return "running";
    case StatusStopped:
      return "stopped";
    case StatusUpgrading:
      return "upgrading";
    default:
      return "unknown";
  }
}

HBEntity NewHBEntity(std::string instance_id, StatusEnum status, std::int64_t time_ms, std::string vyn_details) {
  HBEntity hb;
  hb.InstanceId = std::move(instance_id);
  hb.Status = MapStatus(status);
  hb.TimeStamp = time_ms;
  hb.MetaData.Version = kAgentVersion;
  hb.MetaData.OSName = std::string(platform::OsName());
  hb.MetaData.OSArch = std::string(platform::ArchName());
  hb.MetaData.VYN.Enable = true;
  hb.MetaData.VYN.Detail = std::move(vyn_details);
  return hb;
}

}  // namespace agent::core::heartbeat
