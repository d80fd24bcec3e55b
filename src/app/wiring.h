#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/heartbeat/channels.h"
#include "core/heartbeat/heartbeat.h"
#include "core/http/transport.h"
#include "core/manager/service_manager.h"
#include "core/manager/signals.h"
#include "core/metadata/metadata.h"
#include "core/upgrade/download.h"
#include "platform/processes.h"
#include "platform/signals.h"
#include "platform/system_stats.h"
#include "vyn/config/plugin_config.h"
#include "platform/volumes.h"
#include "vyn/config/vyn_config.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/launcher.h"
#include "runtime/task.h"
#include "runtime/threads.h"
#include "runtime/timings.h"

namespace agent::app {

// The agent's shared state with one owner: the configuration, the credentials, the transport,
// the heartbeat queues and the tasks. The main task builds it once; tests build it per case with
// scaled timings and a program directory of their own, and tear it down by destroying it.
class Wiring {
 public:
  // `program_dir`: where conf.json and the other files live (forward slashes).
  // `exit`: how the signal paths end the process. `clock` is handed to every component that
  // reads the time or waits, `threads` to every component that starts a thread or task,
  // `launcher` to those that start programs, `files` to those that read their configuration and
  // state files; all must outlive the wiring.
  Wiring(runtime::Clock& clock, runtime::Threads& threads, runtime::Launcher& launcher, runtime::Files& files,
         const runtime::Timings& timings, std::string program_dir, std::string tmp_home,
         std::function<void(int)> exit);
  ~Wiring();

  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;

  // The "stop" and "upgrade" command words: load the configuration (waiting while conf.json
  // cannot be read), post the report and end through `exit`.
  void ReportAndExit(int sig);

  // Agent mode, steps after the start delay: manager Init, services, heartbeat, Start.
  void StartAgent();

  core::config::ConfigStore& Config() { return config_; }
  core::http::Transport& Transport() { return transport_; }
  core::heartbeat::Channels& Channels() { return channels_; }
  core::manager::servicemanager& Manager() { return manager_; }

 private:
  void SendReport(int status, std::int64_t time_ms);
  void StartSignalTask();
  void StartHeartbeat();
  std::unique_ptr<core::manager::Service> NewVynService();
  std::unique_ptr<core::manager::Service> NewAssistant();
  std::optional<std::string> VynEndpoint();

  runtime::Clock& clock_;
  runtime::Threads& threads_;
  runtime::Launcher& launcher_;
  runtime::Files& files_;
  const runtime::Timings timings_;
  const std::string program_dir_;
  std::function<void(int)> exit_;

  core::config::CredentialState credentials_;
  core::config::ConfigStore config_;
  vyn::config::ConfigStore vyn_config_;
  vyn::config::PluginConfigStore plugin_config_;
  core::http::Transport transport_;
  core::metadata::Metadata metadata_;
  core::heartbeat::Channels channels_;
  core::upgrade::Downloader downloader_;
  core::heartbeat::HeartBeat heartbeat_;
  core::manager::SignalHooks signal_hooks_;
  std::unique_ptr<platform::SystemStats> stats_;
  std::unique_ptr<platform::Processes> processes_;
  std::unique_ptr<platform::Volumes> volumes_;
  // Owns the two services, which use everything above.
  core::manager::servicemanager manager_;
  platform::SignalSource signal_source_;

  // Declared last: destroyed (stopped and joined) first, while what they use still exists.
  std::vector<runtime::Task> tasks_;
};

// Flushes the logs and standard streams and ends the process at once: other tasks are not
// stopped or waited for.
[[noreturn]] void ExitProcess(int code);

}  // namespace agent::app
