#include "core/metadata/metadata.h"

#include <array>
#include <utility>

#include <fmt/chrono.h>

#include "core/json/json.h"
#include "core/logs/loggers.h"

namespace agent::core::metadata {
namespace {

// Temporary credentials are renewed this long before they expire.
constexpr std::chrono::seconds kRefreshAhead = std::chrono::minutes(5);

// The value at a key path (each key matched exactly), read in place.
std::optional<json::TextValue> Find(const json::TextValue& doc, std::initializer_list<std::string_view> path) {
  std::optional<json::TextValue> at = doc;
  for (const auto key : path) {
    at = at->Find(key);
    if (!at) return std::nullopt;
  }
  return at;
}

std::string PathText(std::initializer_list<std::string_view> path) {
  std::string out;
  for (const auto key : path) {
    if (!out.empty()) out += "/";
    out += key;
  }
  return out;
}

std::expected<std::string, std::string> GetString(const json::TextValue& doc,
                                                  std::initializer_list<std::string_view> path) {
  const auto at = Find(doc, path);
  if (!at) return std::unexpected("key path " + PathText(path) + " not found");
  if (at->kind() != json::Kind::kString) return std::unexpected("value at " + PathText(path) + " is not a string");
  std::string value;
  (void)at->Read(value);
  return value;
}

bool Digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

int Number(std::string_view s) {
  int v = 0;
  for (const char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::string FormatMetaData(const MetaData& d) {
  return "{" + d.InstanceId + " " + d.ProjectId + " " + d.RegionId + " " + d.ExternalService + " " +
         d.AppTask + "}";
}

Metadata::Metadata(config::CredentialState& credentials, HttpGetFunc http_get, runtime::Clock& clock)
    : credentials_(credentials), http_get_(std::move(http_get)), clock_(clock) {}

std::optional<MetaData> Metadata::CachedMetaData() const {
  std::lock_guard lock(meta_mutex_);
  return meta_data_;
}

void Metadata::updateConfigUsingMeta(int& i, int& j, config::GeneralConfig& record,
                                     const config::GeneralConfig* current) {
  std::lock_guard lock(step_mutex_);
  auto& log = logs::Vyn();
  {
    const config::SecurityData api = credentials_.Api();
    if (!api.access.empty() && !api.secret.empty()) {
      log.info("Start to get ak/sk to update config");
      updateAKSK(record);
    }
  }
  if (i < 0 || i > kLastWaitIndex) i = kLastWaitIndex;
  if (waitTimeArr[i] == j) {
    log.info("Start to get meta data and ak/sk to update config");
    updateBasicInfo(record);
    updateAKSK(record);
    j = 0;
    if (i < kLastWaitIndex) ++i;
  }
  if (current != nullptr) {
    if (record.ProjectId.empty()) record.ProjectId = current->ProjectId;
    if (record.InstanceId.empty()) record.InstanceId = current->InstanceId;
    if (record.ExternalService.empty()) record.ExternalService = current->ExternalService;
  }
  ++j;
}

void Metadata::updateBasicInfo(config::GeneralConfig& record) {
  auto& log = logs::Vyn();
  std::optional<MetaData> meta = CachedMetaData();
  if (!meta) {
    log.info("Try to get metadata from openstack");
    auto fetched = getConfFromOpenstack(record.MetadataEndpoint);
    if (!fetched) {
      log.error("Can not load openstack meta data, err is {}", fetched.error());
      return;
    }
    meta = std::move(*fetched);
    std::lock_guard lock(meta_mutex_);
    meta_data_ = meta;
  }
  if (record.ProjectId != meta->ProjectId || record.InstanceId != meta->InstanceId) {
    log.warn(
        "The projectId or instanceId of conf.json is not consistent with metadata, use metadata. In "
        "conf.json, projectId is [{}], instanceId is [{}]. MetaData is {}",
        record.ProjectId, record.InstanceId, FormatMetaData(*meta));
    record.ProjectId = meta->ProjectId;
    record.InstanceId = meta->InstanceId;
  }
  if (meta->ExternalService != "AGT.OVK") record.ExternalService = meta->ExternalService;
  if (!meta->AppTask.empty()) record.AppTask = meta->AppTask;
}

std::expected<MetaData, std::string> Metadata::getConfFromOpenstack(const std::string& endpoint) {
  auto& log = logs::Vyn();
  auto body = http_get_(endpoint + kMetaDataPath);
  if (!body) return std::unexpected(body.error());
  auto doc = json::Scan(*body);
  if (!doc) return std::unexpected(doc.error());

  MetaData meta;
  auto uuid = GetString(*doc, {"uuid"});
  if (!uuid) return std::unexpected(uuid.error());
  meta.InstanceId = std::move(*uuid);
  auto project = GetString(*doc, {"project_id"});
  if (!project) return std::unexpected(project.error());
  meta.ProjectId = std::move(*project);

  auto app_task = GetString(*doc, {"meta", "__app_task"});
  if (app_task) {
    meta.AppTask = std::move(*app_task);
    log.debug("AppTask from metadata is {}", meta.AppTask);
  } else {
    log.debug("Get AppTask error is:{}.", app_task.error());
  }

  // One key that contains a dot, not a path of two keys.
  const auto spec_code = Find(*doc, {"meta", "metering.resourcespeccode"});
  if (!spec_code) return std::unexpected(std::string("key path meta/metering.resourcespeccode not found"));
  if (spec_code->Text().find("physical") != std::string_view::npos) {
    meta.ExternalService = "SERVICE.ZUB";
    log.info("Get External Service of ZUB from metadata.");
  }
  return meta;
}

void Metadata::updateAKSK(const config::GeneralConfig& record) {
  credentials_.SetConf(record.AccessKey, record.SecretKey);
  auto stored = getAKSKFromOpenStack(record.MetadataEndpoint);
  if (!stored) {
    logs::Vyn().warn("Failed to get aksk data from openstack, {}", stored.error()->message);
  } else {
    logs::Vyn().debug("Update ak/sk successfully");
  }
}

std::expected<bool, const config::ConfigError*> Metadata::getAKSKFromOpenStack(const std::string& endpoint) {
  auto& log = logs::Vyn();
  if (!isNeedFreshAKSK(credentials_.Api())) return false;
  log.info("Need to refresh aksk");

  const std::string url = endpoint + kSecurityKeyPath;
  std::optional<std::string> accepted;
  for (int attempt = 0; attempt < config::CredentialState::kRetryCount; ++attempt) {
    auto body = http_get_(url);
    if (!body) {
      log.error("Call {} error: {}", url, body.error());
      continue;
    }
    log.info("Call {} successfully", url);
    if (isOpenStackAKSKJsonValid(*body)) {
      accepted = std::move(*body);
      break;
    }
  }
  if (!accepted) {
    log.error("AKSK data is invalid");
    return std::unexpected(&config::AkskStrInvalid);
  }
  auto parsed = parseSecurityToken(*accepted);
  if (!parsed) {
    log.error("Failed to parse AKSK:{}", parsed.error());
    return false;
  }
  credentials_.SetApi(std::move(*parsed));
  return true;
}

bool Metadata::isNeedFreshAKSK(const config::SecurityData& data) const {
  using std::chrono::system_clock;
  auto& log = logs::Vyn();
  const bool use_api = credentials_.UseApiAksk();
  if (use_api && credentials_.NowMethodCount() >= config::CredentialState::kRetryCount - 1) return true;
  if (!use_api) return false;
  if (data.access.empty()) return true;
  auto expiry = ParseExpiry(data.expires_at);
  if (!expiry) {
    log.error("Failed to get format expired time:{}", expiry.error());
    return false;
  }
  const auto now = clock_.WallNow();
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto refresh_at = *expiry - kRefreshAhead;
  if (now_seconds >= refresh_at) {
    log.debug("Now is {:%Y-%m-%d %H:%M:%S} UTC, now in seconds is {}, refresh time in seconds is {}",
              fmt::gmtime(system_clock::to_time_t(now)), now_seconds.time_since_epoch().count(),
              refresh_at.time_since_epoch().count());
    log.info("Need to update aksk");
    return true;
  }
  return false;
}

bool isOpenStackAKSKJsonValid(std::string_view text) {
  for (const std::string_view key : {"expires_at", "access", "secret", "securitytoken"}) {
    if (text.find(key) == std::string_view::npos) return false;
  }
  return true;
}

std::expected<config::SecurityData, std::string> parseSecurityToken(std::string_view text) {
  auto doc = json::Scan(text);
  if (!doc) {
    // The parser's message quotes the text it stopped at, which may be part of a secret.
    const std::string error = "the security key document is not valid JSON";
    logs::Vyn().error("Parse security key document error: {}", error);
    return std::unexpected(error);
  }
  config::SecurityData data;
  const std::pair<std::string_view, std::string*> keys[] = {{"access", &data.access},
                                                            {"secret", &data.secret},
                                                            {"securitytoken", &data.securitytoken},
                                                            {"expires_at", &data.expires_at}};
  for (const auto& [key, target] : keys) {
    auto value = GetString(*doc, {"credential", key});
    if (!value) {
      logs::Vyn().error("Get {} of security key error: {}", key, value.error());
      return std::unexpected(value.error());
    }
    *target = std::move(*value);
  }
  return data;
}

std::expected<std::chrono::sys_seconds, std::string> ParseExpiry(std::string_view text) {
  using namespace std::chrono;
  const auto fail = [&] {
    return std::unexpected("parsing time \"" + std::string(text) +
                           "\": not of the form YYYY-MM-DDTHH:MM:SS.ffffffZ");
  };
  // 2020-01-31T08:30:00.000000Z
  if (text.size() != 27) return fail();
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != '.' || text[26] != 'Z') {
    return fail();
  }
  const std::string_view parts[] = {text.substr(0, 4),   text.substr(5, 2),  text.substr(8, 2),
                                    text.substr(11, 2),  text.substr(14, 2), text.substr(17, 2),
                                    text.substr(20, 6)};
  for (const auto p : parts) {
    if (!Digits(p)) return fail();
  }
  const year_month_day date{year(Number(parts[0])), month(static_cast<unsigned>(Number(parts[1]))),
                            day(static_cast<unsigned>(Number(parts[2])))};
  const int h = Number(parts[3]);
  const int m = Number(parts[4]);
  const int s = Number(parts[5]);
  if (!date.ok() || h > 23 || m > 59 || s > 59) {
    return std::unexpected("parsing time \"" + std::string(text) + "\": value out of range");
  }
  return sys_days(date) + hours(h) + minutes(m) + seconds(s);
}

}  // namespace agent::core::metadata
