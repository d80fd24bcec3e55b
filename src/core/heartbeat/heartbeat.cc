#include "core/heartbeat/heartbeat.h"

#include <chrono>

#include "core/http/post.h"
#include "core/logs/loggers.h"
#include "core/version.h"
#include "platform/host.h"
#include "runtime/ticker.h"

namespace agent::core::heartbeat {
namespace {

namespace logs = core::logs;

using spdlog::level::debug;
using spdlog::level::err;

const http::PostScript kHeartbeatPost{
    .service = "HB",
    .accepted_statuses = {200},
    .failed = {{err, "Failed to request for server, error is {error}"}},
    .rejected = {{err, "Failed to send heartbeat and the response code [{status}], response content is {body}"}},
    .rejected_error = "status code does not match",
    .accepted = {{debug, "Success to send heartbeat."}},
    .answer = {{debug, "HeartBeat response: {body}"}},
    .undecodable = {{err, "Failed to unmarshal response [{body}]."}},
};

std::int64_t WholeSecondsInMs(runtime::WallTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() * 1000;
}

}  // namespace

HeartBeat::HeartBeat(HeartbeatDeps deps, Channels& channels)
    : deps_(std::move(deps)), channels_(channels), updates_(deps_.threads) {}

std::string HeartBeat::VynDetails() const {
  std::lock_guard lock(details_mutex_);
  return vyn_details_;
}

void HeartBeat::LoadHbServicesDetails(std::stop_token stop) {
  while (auto data = channels_.servicesChData.Receive(stop)) {
    if (data->Service == "VYN") {
      std::lock_guard lock(details_mutex_);
      vyn_details_ = data->Detail;
    } else {
      logs::Vyn().warn("Return service [{}] not matched. ", data->Service);
    }
  }
}

void HeartBeat::ProduceHeartBeat(std::stop_token stop) {
  runtime::Ticker ticker(deps_.clock, deps_.timings.period);
  // The metadata refresh schedule of the general configuration, kept for the task's life.
  int i = 0;
  int j = 0;
  while (ticker.Wait(stop)) {
    std::string details;
    {
      std::lock_guard lock(details_mutex_);
      details = std::exchange(vyn_details_, std::string());
    }
    auto hb = std::make_shared<const HBEntity>(
        NewHBEntity(deps_.config.GetConfig()->InstanceId, StatusRunning, WholeSecondsInMs(deps_.clock.WallNow()), std::move(details)));
    if (!channels_.heartBeatChan.Send(std::move(hb), stop)) return;
    logs::Vyn().info("Heartbeat produced, current number of concurrent tasks: {}", platform::OwnThreadCount());
    deps_.config.ReloadConfig(i, j, stop);
    if (deps_.reload_vyn_config) deps_.reload_vyn_config(stop);
  }
}

void HeartBeat::ConsumeHeartBeat(std::stop_token stop) {
  while (auto hb = channels_.heartBeatChan.Receive(stop)) {
    const auto endpoint = MonitoringEndpoint();
    if (endpoint && endpoint->empty()) {
      // The monitoring configuration's load says what is missing; a heartbeat to no address is
      // not a failure of the endpoint.
      logs::Vyn().debug("Heartbeat is not sent: the monitoring endpoint is not set");
      continue;
    }
    const auto url = UrlFrom(endpoint, "/agent-status");
    auto response = url ? sendHeartBeat(*url, **hb) : std::nullopt;
    if (!response) {
      logs::Vyn().error("Failed to send heart beat, so current heartbeat entity is dismissed.");
      continue;
    }
    if (!channels_.chVynConfigChan.Send(response->VynConfig, stop)) return;
    if (!deps_.update_agent) continue;
    // One version offer at a time: a download that has not ended (a large package on a slow
    // link takes up to its 10 s limit) is not joined by another of the same package. With the
    // product's minute between heartbeats this never happens; with agent-fast's second it kept
    // ten downloads of a package that could not arrive in time running at once.
    if (updates_.Running() > 0) {
      logs::Vyn().debug("Version offer of this heartbeat skipped: the one of an earlier heartbeat has not ended");
      continue;
    }
    updates_.Go("updateAgent", [update = deps_.update_agent, answer = *response] { update(answer); });
  }
}

void HeartBeat::SendSignalHeartBeat(const HBEntity& hb) noexcept {
  bool sent = false;
  try {
    const auto url = buildHeartBeatUrl("/agent-status");
    sent = url && sendHeartBeat(*url, hb).has_value();
  } catch (...) {
    // The process ends right after the report, so whatever went wrong is only the report's failure.
  }
  if (sent) {
    logs::Vyn().info("Success to send agent signal heartbeat.");
  } else {
    logs::Vyn().error("Failed to send agent signal heartbeat.");
  }
}

std::optional<std::string> HeartBeat::MonitoringEndpoint() {
  return deps_.vyn_endpoint ? deps_.vyn_endpoint() : std::optional<std::string>(std::string());
}

std::optional<std::string> HeartBeat::UrlFrom(const std::optional<std::string>& endpoint, const std::string& uri) {
  if (!endpoint || endpoint->empty()) return std::nullopt;
  return *endpoint + "/V1.0/" + deps_.config.GetConfig()->ProjectId + uri;
}

std::optional<std::string> HeartBeat::buildHeartBeatUrl(const std::string& uri) {
  return UrlFrom(MonitoringEndpoint(), uri);
}

std::optional<HBResponse> HeartBeat::sendHeartBeat(const std::string& url, const HBEntity& hb) {
  const std::string body = json::Encode(hb);
  logs::Vyn().debug("Heartbeat request url is: {}", url);
  auto answer = http::PostAndDecode<HBResponse>(deps_.transport, logs::Vyn(), url, body, kHeartbeatPost);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

void updateAgent(const HBResponse& response, const DownloadFn& download) {
  if (response.Version == kAgentVersion) {
    logs::Vyn().debug("Agent version matches the version supported by server and do not need to update.");
    return;
  }
  if (response.DownloadUrl.empty()) {
    logs::Vyn().error("Prepare UpdateAgent failed, hbResponse DownloadUrl is empty.");
    return;
  }
  if (response.Md5.empty()) {
    logs::Vyn().error("Prepare UpdateAgent failed, hbResponse Md5 is empty.");
    return;
  }
  if (auto done = download(response.DownloadUrl, response.Version, response.Md5); !done) {
    logs::Vyn().error("Download new package failed, err:{}", done.error());
  }
}

}  // namespace agent::core::heartbeat
