#include "assistant/heartbeat/heartbeat.h"

#include "core/logs/loggers.h"
#include "platform/build_info.h"
#include "runtime/ticker.h"

namespace agent::assistant::heartbeat {

namespace logs = core::logs;

namespace {

constexpr std::string_view kHeartbeatPath = "/heartbeat";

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
  const auto now = std::chrono::system_clock::now();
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

  core::http::Request request{.method = "POST", .url = url, .headers = {}, .body = std::move(*text)};
  auto response = link_.transport.HTTPSend(std::move(request), "VYN");
  if (!response) {
    log.error("[Heartbeat]Failed to request, url is: {}, error is: {}, response body is: {}", kHeartbeatPath,
              response.error(), "");
    return std::unexpected(response.error());
  }
  if (response->status == 200 || response->status == 204) {
    log.debug("Send heartbeat successfully.");
    if (response->status == 204) {
      log.debug("[Heartbeat]Response no content.");
      return std::optional<HBResp>();
    }
    log.debug("[Heartbeat]Response: {}", response->body);
    auto decoded = core::json::Decode<HBResp>(response->body);
    if (!decoded) {
      log.error("[Heartbeat]Failed to unmarshal response [{}], error is: {}.", response->body, decoded.error());
      return std::unexpected(decoded.error());
    }
    return std::optional<HBResp>(std::move(*decoded));
  }
  log.error("[Heartbeat]Request failed, status code is {}(should be {} or {}), url is: {}, response body is: {}",
            response->status, 200, 204, url, response->body);
  return std::unexpected("status code does not match");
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
  runtime::Ticker ticker(period);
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
