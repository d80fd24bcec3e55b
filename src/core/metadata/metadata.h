#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/config/errors.h"
#include "core/config/general_config.h"
#include "runtime/clock.h"

namespace agent::core::metadata {

// The identity of the server as the metadata service reports it.
// Type and member names kept as the design documents have them.
struct MetaData {
  std::string InstanceId;
  std::string ProjectId;
  std::string RegionId;  // never filled
  std::string ExternalService;
  std::string AppTask;
};

// The five fields in order, separated by spaces, inside braces: {id project  service task}.
std::string FormatMetaData(const MetaData& data);

// An unsigned GET of a URL: the body of any answer, or the transport error.
using HttpGetFunc = std::function<std::expected<std::string, std::string>(const std::string& url)>;

inline constexpr const char* kMetaDataPath = "/openstack/latest/meta_data.json";
inline constexpr const char* kSecurityKeyPath = "/openstack/latest/securitykey";

// Refresh schedule: a scheduled step runs when the loads since the last one reach
// waitTimeArr[i]; i stops at the last position.
// Name kept as the design documents have it.
inline constexpr int waitTimeArr[] = {0, 1, 1, 2, 3, 5, 8, 10};
inline constexpr int kLastWaitIndex = 7;

// The metadata and temporary-credential step run by every configuration load. It corrects the
// identity of the record from the metadata service at scheduled loads and keeps the temporary
// credentials in `credentials` fresh. Secret keys and security tokens are never logged.
class Metadata : public config::MetadataStep {
 public:
  Metadata(config::CredentialState& credentials, HttpGetFunc http_get,
           runtime::Clock& clock);

  void updateConfigUsingMeta(int& i, int& j, config::GeneralConfig& record,
                             const config::GeneralConfig* current) override;

  // Fetches the identity once (until it succeeds) and applies it to `record`.
  // The lower-case names of the metadata step (here and below) are kept as the design documents have them.
  void updateBasicInfo(config::GeneralConfig& record);
  // Fetches and decodes meta_data.json below `endpoint` (the MetadataEndpoint base URL).
  std::expected<MetaData, std::string> getConfFromOpenstack(const std::string& endpoint);
  // Saves the record's keys as the configured credentials and refreshes the temporary ones
  // when needed.
  void updateAKSK(const config::GeneralConfig& record);
  // true when new temporary credentials were stored; AkskStrInvalid when no attempt gave a
  // usable document.
  std::expected<bool, const config::ConfigError*> getAKSKFromOpenStack(const std::string& endpoint);
  bool isNeedFreshAKSK(const config::SecurityData& data) const;

  std::optional<MetaData> CachedMetaData() const;

 private:
  config::CredentialState& credentials_;
  HttpGetFunc http_get_;
  runtime::Clock& clock_;

  std::mutex step_mutex_;  // one metadata step at a time
  mutable std::mutex meta_mutex_;
  std::optional<MetaData> meta_data_;  // guarded by meta_mutex_; kept for good once fetched
};

// The quick test of a credential document: each of the four key names occurs in the text.
bool isOpenStackAKSKJsonValid(std::string_view text);

// The four texts under "credential", or the first failure (the key is logged with it).
std::expected<config::SecurityData, std::string> parseSecurityToken(std::string_view text);

// Parses an expiry of the exact form 2020-01-31T08:30:00.000000Z (six fraction digits, UTC).
std::expected<std::chrono::sys_seconds, std::string> ParseExpiry(std::string_view text);

}  // namespace agent::core::metadata
