#include "core/config/config_store.h"

#include <utility>

#include "core/config/config_file.h"
#include "core/logs/loggers.h"
#include "core/logs/program_path.h"
#include "platform/native_text.h"
#include "runtime/task.h"

namespace agent::core::config {
namespace {

// With detail monitoring the metric schedule ticks every 10 s; the load only reports it.
constexpr int kDetailDeltaSeconds = 10;

}  // namespace

ConfigStore::ConfigStore(std::string config_dir, CredentialState& credentials, runtime::Clock& clock,
                         runtime::Files& files, runtime::ConfigTimings timings)
    : path_(std::move(config_dir) + "/conf.json"),
      credentials_(credentials),
      clock_(clock),
      files_(files),
      timings_(timings) {}

void ConfigStore::SetMetadataStep(MetadataStep* step) { metadata_ = step; }

std::shared_ptr<const GeneralConfig> ConfigStore::Current() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

void ConfigStore::SetCurrent(std::shared_ptr<const GeneralConfig> record) {
  std::lock_guard lock(current_mutex_);
  current_ = std::move(record);
}

bool ConfigStore::HasConfig() const { return Current() != nullptr; }

std::string ConfigStore::CaBundleFile() const {
  std::lock_guard lock(current_mutex_);
  return ca_bundle_file_;
}

std::expected<std::shared_ptr<GeneralConfig>, const ConfigError*> ConfigStore::ReadConfig(int& i, int& j) {
  auto& log = logs::Vyn();
  auto decoded = LoadConfigFile(files_, log, path_,
                                {.open_failed = "Loading general configuration file error",
                                 .parse_failed = "Parsing general configuration file error",
                                 .loaded = "Successfully loaded general configuration file"},
                                json::DecodeFirst<GeneralConfig>);
  if (!decoded) return std::unexpected(decoded.error());
  auto record = std::make_shared<GeneralConfig>(std::move(*decoded));
  if (record->MetadataEndpoint.empty()) record->MetadataEndpoint = kDefaultMetadataEndpoint;
  if (!record->CaBundleFile.empty() && platform::PathFromUtf8(record->CaBundleFile).is_relative()) {
    record->CaBundleFile = platform::Utf8FromPath(
        platform::PathFromUtf8(path_).parent_path() / platform::PathFromUtf8(record->CaBundleFile));
  }
  {
    std::lock_guard lock(current_mutex_);
    ca_bundle_file_ = record->CaBundleFile;
  }

  if (metadata_ != nullptr) {
    const auto current = Current();
    metadata_->updateConfigUsingMeta(i, j, *record, current.get());
  }

  if (record->DetailMonitorEnable) {
    log.info("DetailMonitorEnable is true, set delta time to {} s.", kDetailDeltaSeconds);
  }
  return record;
}

void ConfigStore::InitConfig(std::stop_token stop) {
  if (HasConfig()) return;
  std::lock_guard lock(init_mutex_);
  // Another task may have finished the first load while this one waited for the lock.
  if (HasConfig()) return;
  for (;;) {
    int i = 0;
    int j = 0;
    auto loaded = ReadConfig(i, j);
    if (loaded) {
      SetCurrent(std::move(*loaded));
      return;
    }
    logs::Vyn().error("Init common config file failed and error is:{}", loaded.error()->message);
    if (!runtime::SleepFor(clock_, stop, timings_.init_retry)) return;
  }
}

void ConfigStore::setConfAKSK(GeneralConfig& record) const {
  auto& log = logs::Vyn();
  if (credentials_.UseApiAksk()) {
    log.debug("Using ak sk from api.");
    SecurityData api = credentials_.Api();
    record.AccessKey = std::move(api.access);
    record.SecretKey = std::move(api.secret);
    record.AKSKToken = std::move(api.securitytoken);
  } else {
    log.debug("Using ak sk from config.");
    SecurityData conf = credentials_.Conf();
    record.AccessKey = std::move(conf.access);
    record.SecretKey = std::move(conf.secret);
    record.AKSKToken.clear();
  }
}

std::shared_ptr<const GeneralConfig> ConfigStore::GetConfig() {
  auto current = Current();
  if (!current) {
    InitConfig();
    current = Current();
  }
  auto snapshot = std::make_shared<GeneralConfig>(current ? *current : GeneralConfig{});
  setConfAKSK(*snapshot);
  return snapshot;
}

std::shared_ptr<const GeneralConfig> ConfigStore::ReloadConfig(int& i, int& j, std::stop_token stop) {
  for (;;) {
    auto loaded = ReadConfig(i, j);
    if (loaded) {
      SetCurrent(*loaded);
      auto snapshot = std::make_shared<GeneralConfig>(**loaded);
      setConfAKSK(*snapshot);
      return snapshot;
    }
    logs::Vyn().error("Reload common config failed and error is:{}.", loaded.error()->message);
    if (!runtime::SleepFor(clock_, stop, timings_.reload_retry)) {
      auto current = Current();
      if (!current) return nullptr;
      auto snapshot = std::make_shared<GeneralConfig>(*current);
      setConfAKSK(*snapshot);
      return snapshot;
    }
  }
}

std::string GetWorkingPath() {
  static std::mutex mutex;
  static std::string cached;  // guarded by mutex
  std::lock_guard lock(mutex);
  if (cached.empty()) {
    cached = logs::GetNativeCurrentDirectory();
    if (cached.empty()) {
      logs::Vyn().error("Get working path path failed and error is: {}",
                        "the program directory could not be determined");
    }
  }
  return cached;
}

}  // namespace agent::core::config
