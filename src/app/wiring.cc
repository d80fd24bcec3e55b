#include "app/wiring.h"

#include <cstdio>
#include <cstdlib>

#include "app/leak_check.h"
#include "assistant/assistant.h"
#include "core/logs/loggers.h"
#include "vyn/plugins/forwarding.h"
#include "vyn/service/collector_set.h"
#include "vyn/service/process_inventory.h"
#include "vyn/service/service.h"

namespace agent::app {

namespace logs = core::logs;

void ExitProcess(int code) {
  logs::Common().flush();
  logs::Vyn().flush();
  logs::Assistant().flush();
  std::fflush(nullptr);
  CheckLeaksBeforeExit();
  std::_Exit(code);
}

Wiring::Wiring(runtime::Clock& clock, runtime::Threads& threads, runtime::Launcher& launcher, runtime::Files& files,
               const runtime::Timings& timings, std::string program_dir, std::string tmp_home,
               std::function<void(int)> exit)
    : clock_(clock),
      threads_(threads),
      launcher_(launcher),
      files_(files),
      timings_(timings),
      program_dir_(std::move(program_dir)),
      exit_(std::move(exit)),
      config_(program_dir_, credentials_, clock_, files_, timings_.config),
      vyn_config_(program_dir_, clock_, files_, timings_.vyn.config_retry),
      plugin_config_(program_dir_, files_),
      transport_(config_, credentials_, clock_, timings_.http),
      metadata_(credentials_, [this](const std::string& url) { return transport_.HTTPGet(url); }, clock_),
      downloader_(transport_, files_, std::move(tmp_home)),
      heartbeat_(
          core::heartbeat::HeartbeatDeps{
              .config = config_,
              .transport = transport_,
              .vyn_endpoint = [this] { return VynEndpoint(); },
              .reload_vyn_config = [this](std::stop_token stop) { vyn_config_.ReloadConfig(stop); },
              .update_agent =
                  [this](const core::heartbeat::HBResponse& answer) {
                    core::heartbeat::updateAgent(answer, [this](const std::string& url, const std::string& version,
                                                                const std::string& md5) {
                      return downloader_.Download(url, version, md5);
                    });
                  },
              .clock = clock_,
              .threads = threads_,
              .timings = timings_.heartbeat},
          channels_),
      signal_hooks_{.send_report = [this](int status, std::int64_t time_ms) { SendReport(status, time_ms); },
                    .exit = [this](int code) { exit_(code); },
                    .now = [this] { return clock_.WallNow(); }},
      stats_(platform::NewSystemStats()),
      processes_(platform::NewProcesses(threads_)),
      volumes_(platform::NewVolumes(threads_)),
      manager_(core::manager::ManagerHooks{
          .init_config = [this] { config_.InitConfig(); },
          .start_signal_task = [this] { StartSignalTask(); },
          .start_heartbeat = [this] { StartHeartbeat(); },
          .new_vyn_service = [this] { return NewVynService(); },
          .new_assistant = [this] { return NewAssistant(); }}) {
  config_.SetMetadataStep(&metadata_);
}

Wiring::~Wiring() {
  for (auto& task : tasks_) task.RequestStop();
  // Unblock tasks that wait on a queue whose other side has already stopped.
  channels_.heartBeatChan.Close();
  channels_.servicesChData.Close();
  channels_.chVynConfigChan.Close();
  tasks_.clear();
}

// The heartbeats and the stop and upgrade reports wait for a monitoring configuration that has
// not loaded at most the time-out of their own request: a report must never keep the process
// from ending.
std::optional<std::string> Wiring::VynEndpoint() {
  const auto config = vyn_config_.GetConfigWithin(timings_.http.total_timeout);
  if (!config) return std::nullopt;
  return config->Endpoint;
}

void Wiring::SendReport(int status, std::int64_t time_ms) {
  const auto hb = core::heartbeat::NewHBEntity(config_.GetConfig()->InstanceId, status, time_ms, "");
  heartbeat_.SendSignalHeartBeat(hb);
}

void Wiring::ReportAndExit(int sig) { core::manager::HandleSignalDirect(sig, signal_hooks_); }

void Wiring::StartSignalTask() {
  // Every thread started from here on inherits the mask, so the signals wait for the signal
  // task; before this point the default actions apply.
  if (auto blocked = platform::BlockAsyncSignals(); !blocked) {
    logs::Vyn().error("Block signals failed, error is {}", blocked.error().message);
  }
  tasks_.emplace_back(threads_, "HandleSignal", [this](std::stop_token stop) {
    core::manager::HandleSignal(stop, signal_source_, signal_hooks_, timings_.signal.wake);
  });
}

void Wiring::StartHeartbeat() {
  tasks_.emplace_back(threads_, "LoadHbServicesDetails",
                      [this](std::stop_token stop) { heartbeat_.LoadHbServicesDetails(stop); });
  tasks_.emplace_back(threads_, "ProduceHeartBeat", [this](std::stop_token stop) { heartbeat_.ProduceHeartBeat(stop); });
  tasks_.emplace_back(threads_, "ConsumeHeartBeat", [this](std::stop_token stop) { heartbeat_.ConsumeHeartBeat(stop); });
}

std::unique_ptr<core::manager::Service> Wiring::NewVynService() {
  auto extensions = vyn::plugins::PluginExtensions(vyn::plugins::PluginDeps{.general_config = config_,
                                                                            .vyn_config = vyn_config_,
                                                                            .plugin_config = plugin_config_,
                                                                            .transport = transport_,
                                                                            .work_dir = program_dir_,
                                                                            .clock = clock_,
                                                                            .threads = threads_,
                                                                            .launcher = launcher_,
                                                                            .timings = timings_.plugin});
  extensions.StartProcessInfoCollectTask =
      vyn::service::NewProcessInfoCollectTask(*processes_, clock_, threads_, timings_.vyn);
  return std::make_unique<vyn::service::Service>(vyn::service::ServiceDeps{
      .general_config = config_,
      .vyn_config = vyn_config_,
      .transport = transport_,
      .channels = channels_,
      .processes = *processes_,
      .collectors = vyn::service::NewCollectorSet(*stats_, *processes_, *volumes_, clock_, timings_.vyn),
      .clock = clock_,
      .threads = threads_,
      .timings = timings_.vyn,
      .extensions = std::move(extensions)});
}

std::unique_ptr<core::manager::Service> Wiring::NewAssistant() {
  return std::make_unique<assistant::Assistant>(assistant::AssistantDeps{
      .general_config = config_,
      .transport = transport_,
      .clock = clock_,
      .threads = threads_,
      .launcher = launcher_,
      .files = files_,
      .timings = timings_.assistant,
      .config_dir = program_dir_,
      // The monitoring service may not have loaded its configuration yet: no service relies on
      // another's Init having run.
      .monitoring_endpoint =
          [this](std::stop_token stop) {
            const auto config = vyn_config_.GetConfig(stop);
            return config ? config->Endpoint : std::string();
          },
      .cron_zone = nullptr});
}

void Wiring::StartAgent() {
  manager_.Init();
  manager_.RegisterService();
  manager_.InitService();
  manager_.HeartBeat();
  manager_.StartService();
}

}  // namespace agent::app
