#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/config/config_store.h"
#include "core/heartbeat/channels.h"
#include "core/heartbeat/records.h"
#include "core/http/transport.h"
#include "runtime/task_group.h"
#include "runtime/clock.h"
#include "runtime/timings.h"

namespace agent::core::heartbeat {

struct HeartbeatDeps {
  config::ConfigStore& config;
  http::HttpTransport& transport;
  // Base URL of the monitoring endpoint, read anew for every heartbeat. Waits a bounded time
  // for a monitoring configuration that has not loaded yet; nothing when it still has not.
  std::function<std::optional<std::string>()> vyn_endpoint;
  // Re-reads conf_vyn.json; waits while it cannot be read (until a stop request).
  std::function<void(std::stop_token)> reload_vyn_config;
  // Acts on a version offer; runs on its own task for every successful heartbeat. The
  // heartbeat's destruction waits for these tasks.
  std::function<void(const HBResponse&)> update_agent;
  runtime::Clock& clock;
  runtime::Threads& threads;  // starts the updateAgent tasks
  runtime::HeartbeatTimings timings;
};

// The agent heartbeat: once a period a record goes from the producer through heartBeatChan to
// the consumer, which posts it and forwards the monitoring settings of the answer.
class HeartBeat {
 public:
  HeartBeat(HeartbeatDeps deps, Channels& channels);

  void LoadHbServicesDetails(std::stop_token stop);
  void ProduceHeartBeat(std::stop_token stop);
  void ConsumeHeartBeat(std::stop_token stop);

  // Posts a one-off stop or upgrade report and logs the outcome once, whatever goes wrong
  // (nothing is thrown); the answer is not used.
  void SendSignalHeartBeat(const HBEntity& hb) noexcept;

  // Nothing when the monitoring endpoint is not known (see HeartbeatDeps::vyn_endpoint) or is
  // empty: no request is made to an address nobody set.
  // buildHeartBeatUrl, sendHeartBeat and updateAgent keep the names the design documents give them.
  std::optional<std::string> buildHeartBeatUrl(const std::string& uri);
  std::optional<HBResponse> sendHeartBeat(const std::string& url, const HBEntity& hb);

  std::string VynDetails() const;

 private:
  // The monitoring endpoint as configured (possibly empty), or nothing when it is not known.
  std::optional<std::string> MonitoringEndpoint();
  // The heartbeat URL of `endpoint`; nothing when it is unknown or empty.
  std::optional<std::string> UrlFrom(const std::optional<std::string>& endpoint, const std::string& uri);

  HeartbeatDeps deps_;
  Channels& channels_;
  mutable std::mutex details_mutex_;
  std::string vyn_details_;  // guarded by details_mutex_; read and cleared by the producer
  runtime::TaskGroup updates_;  // the updateAgent tasks, one at a time; last member, waited for first
};

// The version offer of a heartbeat answer: fetch the package when the server supports another
// version. `download` is the package download.
using DownloadFn = std::function<std::expected<void, std::string>(const std::string& url, const std::string& version,
                                                                  const std::string& md5)>;
void updateAgent(const HBResponse& response, const DownloadFn& download);

}  // namespace agent::core::heartbeat
