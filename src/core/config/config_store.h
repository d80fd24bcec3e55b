#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/config/credentials.h"
#include "core/config/errors.h"
#include "core/config/general_config.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/timings.h"

namespace agent::core::config {

// The metadata and credential step that completes every load. Declared here so the
// configuration does not depend on the metadata library; the wiring connects the two.
class MetadataStep {
 public:
  virtual ~MetadataStep() = default;
  // `i`: position in the refresh schedule; `j`: loads since the last scheduled refresh; both
  // owned by the caller of the load. `current` is the configuration in force (null during the
  // first load).
  // The name and the counters `i`, `j` are kept as the design documents have them, here and in
  // ReadConfig and ReloadConfig.
  virtual void updateConfigUsingMeta(int& i, int& j, GeneralConfig& record, const GeneralConfig* current) = 0;
};

// Owns the current general configuration. The stored record is never edited: every load
// replaces it as a whole, and GetConfig hands out a copy that carries the credentials in force.
//
// The port settings of outgoing connections are read by the HTTP client from the snapshot
// (GetConfig()->ClientPort / PortNum); there are no separate copies of them here.
class ConfigStore {
 public:
  // `config_dir` is the directory holding conf.json (forward slashes, no trailing slash);
  // `files` is what conf.json is read through.
  ConfigStore(std::string config_dir, CredentialState& credentials, runtime::Clock& clock, runtime::Files& files,
              runtime::ConfigTimings timings);

  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Reads and completes a new record from conf.json; does not touch the current one.
  std::expected<std::shared_ptr<GeneralConfig>, const ConfigError*> ReadConfig(int& i, int& j);

  // Loads the current record if there is none, retrying every init_retry until one loads.
  // A stop request ends the wait (then there may still be no record).
  void InitConfig(std::stop_token stop = {});

  // The current record with the credentials in force; loads it first if there is none.
  // Never null.
  std::shared_ptr<const GeneralConfig> GetConfig();

  // Reads a new record with the caller's counters, retrying every reload_retry until one loads,
  // makes it current and returns it (with the credentials in force). A stop request ends the
  // retries; the result is then the current record, or null when there has never been one.
  std::shared_ptr<const GeneralConfig> ReloadConfig(int& i, int& j, std::stop_token stop = {});

  bool HasConfig() const;

  // The record as last loaded, without the credentials in force; null before the first load.
  // For readers of settings other than the credentials, which need no copy of their own.
  std::shared_ptr<const GeneralConfig> Current() const;

  // The step run by every ReadConfig; may be null (no metadata step). Set before any load.
  void SetMetadataStep(MetadataStep* step);

  // Fills the credential fields of `record` from the credential source in force.
  // Name kept as the design documents have it.
  void setConfAKSK(GeneralConfig& record) const;

  const std::string& ConfigPath() const { return path_; }

  // The "CaBundleFile" of the conf.json read last, absolute; empty when it names none. Taken as
  // soon as the file parses, so the metadata fetches of that very load are verified against it
  // (the first load has no current record to take it from).
  std::string CaBundleFile() const;

 private:
  void SetCurrent(std::shared_ptr<const GeneralConfig> record);

  const std::string path_;
  CredentialState& credentials_;
  runtime::Clock& clock_;
  runtime::Files& files_;
  const runtime::ConfigTimings timings_;
  MetadataStep* metadata_ = nullptr;

  std::mutex init_mutex_;  // serialises first loads
  mutable std::mutex current_mutex_;
  std::shared_ptr<const GeneralConfig> current_;  // guarded by current_mutex_
  std::string ca_bundle_file_;                     // guarded by current_mutex_
};

// The absolute directory of the executable in the system's own form (backslashes on Windows),
// computed once and cached: the base of the lock and record files. Empty, with an error logged,
// when it cannot be determined; the next call tries again.
std::string GetWorkingPath();

}  // namespace agent::core::config
