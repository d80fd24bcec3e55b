#include "assistant/heartbeat/heartbeat.h"

#include "core/http/post.h"
#include "core/logs/loggers.h"
#include "platform/build_info.h"
#include "runtime/ticker.h"

namespace agent::assistant::heartbeat {

namespace logs = core::logs;

namespace {

constexpr std::string_view kHeartbeatPath = "/heartbeat";

using spdlog::level::debug;
using spdlog::level::err;

// A failed request names the path (kHeartbeatPath), not the URL, and an empty body.
const core::http::PostScript kHeartbeatPost{
    .service = "VYN",
    .accepted_statuses = {200, 204},
    .failed = {{err, "[Heartbeat]Failed to request, url is: /heartbeat, error is: {error}, response body is: "}},
    .rejected = {{err, "[Heartbeat]Request failed, status code is {status}(should be 200 or 204), url is: {url}, "
                       "response body is: {body}"}},
    .rejected_error = "status code does not match",
    .accepted = {{debug, "Send heartbeat successfully."}},
    .answer = {{debug, "[Heartbeat]Response: {body}"}},
    .undecodable = {{err, "[Heartbeat]Failed to unmarshal response [{body}], error is: {error}."}},
};

std::string getCurrentUser() {
  auto user = platform::CurrentUserName();
  if (!user) {
    logs::Assistant().error("Get current user failed and error is: {}", user.error().message);
    return {};
  }
  return *user;
}

std::string getHostname() {
  auto host = platform::HostName();
  if (!host) {
    logs::Assistant().error("Get hostname failed and error is: {}", host.error().message);
    return {};
  }
  return *host;
}

}  // namespace

std::string getFirstIP(const platform::Result<std::vector<platform::NetworkInterface>>& interfaces) {
  constexpr const char* kNoAddress = "<nil>";
  if (!interfaces) {
    logs::Assistant().error("Get interfaces failed and error is: {}", interfaces.error().message);
    return kNoAddress;
  }
  const platform::InterfaceAddress* last = nullptr;
  for (const auto& interface : *interfaces) {
    for (const auto& address : interface.addresses) {
      last = &address;
      if (!address.loopback) return address.ip;
    }
  }
  return last != nullptr ? last->ip : kNoAddress;
}

HeartbeatState Heartbeater::State() const {
  std::lock_guard lock(mutex_);
  return HBS;
}

std::optional<Env> Heartbeater::getEnv() {
  {
    std::lock_guard lock(mutex_);
    if (HBS.IsEnvReported) return std::nullopt;
  }
  Env env;
  env.Hostname = getHostname();
  env.IP = getFirstIP(platform::NetworkInterfaces());
  env.Arch = std::string(platform::ArchName());
  env.OS = std::string(platform::OsName());
  return env;
}

Heartbeat Heartbeater::getHB() {
  Heartbeat hb;
  hb.InstanceID = link_.general_config.GetConfig()->InstanceId;
  hb.Version = kHeartbeatVersion;
  hb.User = getCurrentUser();
  hb.PID = platform::OwnPid();
  hb.Status = kStatusRunning;
  hb.EnvInfo = getEnv();
  return hb;
}

void Heartbeater::updateHBState(bool succeeded) {
  const auto now = link_.clock.WallNow();
  std::lock_guard lock(mutex_);
  HBS.LastUpdateTime = now;
  if (succeeded) {
    HBS.LastUpdateSucceededTime = now;
    HBS.IsEnvReported = true;
  }
}

SendResult Heartbeater::sendHB(const Heartbeat& body) {
  auto& log = logs::Assistant();
  if (log.should_log(spdlog::level::debug)) {
    log.debug("Send heartbeat request body is: {}", core::json::Encode(body));
  }
  const auto address = link_.BuildURL(kHeartbeatPath);
  if (!address) {
    log.debug("Heartbeat is not sent: the assistant endpoint is not set");
    return std::unexpected("the assistant endpoint is not set");
  }
  const std::string& url = *address;
  auto text = utils::GetMarshalledRequestBody(body, url);
  if (!text) return std::unexpected(text.error());
  log.debug("MarshalledRequestBody is: {}", *text);

  auto response = core::http::Post(link_.transport, log, url, std::move(*text), kHeartbeatPost);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status == 204) {
    log.debug("[Heartbeat]Response no content.");
    return std::optional<HBResp>();
  }
  auto decoded = core::http::DecodeAnswer<HBResp>(log, url, *response, kHeartbeatPost);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<HBResp>(std::move(*decoded));
}

void Heartbeater::SendHBExec(runtime::Channel<bool>& Switch, std::stop_token stop) {
  const Heartbeat body = getHB();
  const SendResult result = sendHB(body);
  updateHBState(result.has_value());

  const bool on = result && result->has_value() && (*result)->Config && (*result)->Config->AssistSwitch;
  logs::Assistant().debug(on ? "Assist from server switch on, now." : "Assist from server switch off, now.");
  Switch.Send(on, stop);
}

void SendHBTicker(Heartbeater& heartbeater, runtime::Channel<bool>& Switch, runtime::Duration period,
                  runtime::TaskGroup& workers, std::stop_token stop) {
  runtime::Ticker ticker(heartbeater.Clock(), period);
  runtime::InFlight cycles(utils::kMaxCyclesInFlight);
  while (ticker.Wait(stop)) {
    auto slot = cycles.TryTake();
    if (!slot) {
      logs::Assistant().warn("Send heart beat skipped: {} earlier heartbeats have not ended", cycles.Held());
      continue;
    }
    logs::Assistant().info("Send heart beat starts");
    workers.Go("assistant heartbeat", std::move(*slot), [&heartbeater, &Switch](std::stop_token cycle_stop) {
      heartbeater.SendHBExec(Switch, cycle_stop);
    });
  }
}

}  // namespace agent::assistant::heartbeat
