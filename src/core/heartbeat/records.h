#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "core/json/json.h"

namespace agent::core::heartbeat {

// The agent status as the heartbeat carries it.
// StatusEnum and its values keep the names the design documents give them.
using StatusEnum = int;
inline constexpr StatusEnum StatusRunning = 0;
inline constexpr StatusEnum StatusStopped = 1;
inline constexpr StatusEnum StatusUpgrading = 2;

using AgentStatus = std::string;
AgentStatus MapStatus(StatusEnum status);

// Type and member names of the records below kept as the design documents have them; the keys written
// and read are in the JsonFields below.
struct VynMetaData {
  bool Enable = true;
  std::string Detail;
};

struct MetaData {
  std::string Version;
  std::string OSName;
  std::string OSArch;
  VynMetaData VYN;
};

struct HBEntity {
  std::string InstanceId;
  AgentStatus Status;
  std::int64_t TimeStamp = 0;  // milliseconds since 1970-01-01 UTC
  heartbeat::MetaData MetaData;
};

// The answer to a heartbeat: the version the server supports, where to fetch it, its digest,
// and the monitoring settings text.
struct HBResponse {
  std::string Version;
  std::string DownloadUrl;
  std::string VynConfig;
  std::string Md5;
};

struct HBServiceData {
  std::string Service;
  std::string Detail;
};

// A record for the heartbeat endpoint; `instance_id` is the identity in force when it is built.
HBEntity NewHBEntity(std::string instance_id, StatusEnum status, std::int64_t time_ms, std::string vyn_details);

inline constexpr auto JsonFields(std::type_identity<VynMetaData>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("enable", &VynMetaData::Enable), json::Field("detail", &VynMetaData::Detail)};
}

inline constexpr auto JsonFields(std::type_identity<MetaData>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("version", &MetaData::Version), json::Field("os_name", &MetaData::OSName),
                    json::Field("os_arch", &MetaData::OSArch), json::Field("VYN", &MetaData::VYN)};
}

inline constexpr auto JsonFields(std::type_identity<HBEntity>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("instance_id", &HBEntity::InstanceId), json::Field("status", &HBEntity::Status),
                    json::Field("time", &HBEntity::TimeStamp), json::Field("meta_data", &HBEntity::MetaData)};
}

inline constexpr auto JsonFields(std::type_identity<HBResponse>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("version", &HBResponse::Version),
                    json::Field("download_url", &HBResponse::DownloadUrl),
                    json::Field("vyn_config", &HBResponse::VynConfig), json::Field("md5", &HBResponse::Md5)};
}

inline constexpr auto JsonFields(std::type_identity<HBServiceData>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("service", &HBServiceData::Service), json::Field("detail", &HBServiceData::Detail)};
}

}  // namespace agent::core::heartbeat
