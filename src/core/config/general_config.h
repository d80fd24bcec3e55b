#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "core/json/json.h"

namespace agent::core::config {

inline constexpr const char* kDefaultMetadataEndpoint = "http://169.254.169.254";

// Holds the instance identifier in the environment of every plugin program and shell task.
// Children get it in their launch environment, from the configuration in force at launch; the
// agent's own environment is never changed while threads run, because setenv races with every
// reader of it (getenv, the time-zone look-up of localtime_r, a child launch copying it).
inline constexpr const char* kInstanceIdVariable = "VYN_EVN_INSTANCE_ID";

// The general configuration from conf.json. In the records handed out by ConfigStore::GetConfig,
// AccessKey, SecretKey and AKSKToken hold the credentials in force, never the file's token.
// Member names kept as the design documents name these fields; the keys written and read are in
// JsonFields below.
struct GeneralConfig {
  std::string InstanceId;
  std::string ProjectId;
  std::string AppTask;
  std::string AccessKey;
  std::string SecretKey;
  std::int64_t ClientPort = 0;  // first local port of outgoing connections
  std::int64_t PortNum = 0;     // size of the local port range
  std::string AKSKToken;
  std::string RegionId;
  std::string ExternalService;
  bool ZubFlag = false;
  bool DetailMonitorEnable = false;
  double CPU1stPctThreshold = 0;
  std::uint64_t Memory1stThreshold = 0;
  double CPU2ndPctThreshold = 0;
  std::uint64_t Memory2ndThreshold = 0;
  // Base URL of the instance metadata service; kDefaultMetadataEndpoint when missing or empty.
  std::string MetadataEndpoint;
  // PEM file of the root certificates that HTTPS peers are verified against, in place of the
  // system's trusted roots; a relative path is taken from the agent's directory. Empty or
  // missing: the system's trusted roots.
  std::string CaBundleFile;
};

inline constexpr auto JsonFields(std::type_identity<GeneralConfig>) {
  namespace json = agent::core::json;
  using C = GeneralConfig;
  return std::tuple{json::Field("InstanceId", &C::InstanceId),
                    json::Field("ProjectId", &C::ProjectId),
                    json::Field("AppTask", &C::AppTask),
                    json::Field("AccessKey", &C::AccessKey),
                    json::Field("SecretKey", &C::SecretKey),
                    json::Field("ClientPort", &C::ClientPort),
                    json::Field("PortNum", &C::PortNum),
                    json::Field("AKSKToken", &C::AKSKToken),
                    json::Field("RegionId", &C::RegionId),
                    json::Field("ExternalService", &C::ExternalService),
                    json::Field("ZubFlag", &C::ZubFlag),
                    json::Field("DetailMonitorEnable", &C::DetailMonitorEnable),
                    json::Field("cpu_first_pct_threshold", &C::CPU1stPctThreshold),
                    json::Field("memory_first_threshold", &C::Memory1stThreshold),
                    json::Field("cpu_second_pct_threshold", &C::CPU2ndPctThreshold),
                    json::Field("memory_second_threshold", &C::Memory2ndThreshold),
                    json::Field("MetadataEndpoint", &C::MetadataEndpoint),
                    json::Field("CaBundleFile", &C::CaBundleFile)};
}

}  // namespace agent::core::config
