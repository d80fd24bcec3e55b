#include "vyn/plugins/forwarding.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/json/json.h"
#include "core/logs/loggers.h"
#include "vyn/model/format.h"
#include "vyn/plugins/scheduler.h"
#include "vyn/report/report.h"
#include "vyn/service/schedule.h"

namespace agent::vyn::plugins {
namespace {

std::optional<std::string> UrlOf(const PluginDeps& deps, std::string_view path) {
  auto url = service::BuildURL(deps.vyn_config, deps.general_config, path);
  if (!url) service::LogNotSent(path);
  return url;
}

// The custom monitor and event kinds post their lists as they are, re-encoded.
template <typename Kind>
void SendListTask(std::stop_token stop, runtime::Channel<typename Kind::Item>& queue, const PluginDeps& deps) {
  auto& log = core::logs::Vyn();
  const KindText& text = Kind::kText;
  while (auto list = queue.Receive(stop)) {
    log.debug(fmt::runtime(text.send_data), *list);
    std::string body;
    try {
      body = core::json::Encode(*list);
    } catch (const std::exception& e) {
      // Only this result is lost: ending the task would leave the plugins of the kind waiting on
      // a full queue for ever.
      log.error(fmt::runtime(text.marshal_error), e.what());
      continue;
    }
    if (const auto url = UrlOf(deps, text.path)) report::SendData(deps.transport, *url, std::move(body));
  }
}

}  // namespace

void SendPluginTask(std::stop_token stop, runtime::Channel<DefaultKind::Item>& chPluginData, const PluginDeps& deps) {
  auto& log = core::logs::Vyn();
  while (auto record = chPluginData.Receive(stop)) {
    log.debug(fmt::runtime(DefaultKind::kText.send_data), **record);
    const auto url = UrlOf(deps, DefaultKind::kText.path);
    if (!url) continue;
    report::SendMetricData(deps.transport, report::IdentityOf(*deps.general_config.GetConfig()), *url, **record,
                           true);
  }
}

void SendCustomMonitorPluginTask(std::stop_token stop, runtime::Channel<CustomMonitorKind::Item>& chCustomMonitorData,
                                 const PluginDeps& deps) {
  SendListTask<CustomMonitorKind>(stop, chCustomMonitorData, deps);
}

void SendEventPluginTask(std::stop_token stop, runtime::Channel<EventKind::Item>& chEventData, const PluginDeps& deps) {
  SendListTask<EventKind>(stop, chEventData, deps);
}

service::ServiceExtensions PluginExtensions(const PluginDeps& deps) {
  service::ServiceExtensions ext;
  ext.LoadPluginConfig = [&store = deps.plugin_config](std::stop_token) { store.InitPluginConfig(); };
  ext.CollectPluginTask = [deps](std::stop_token st, auto& queue) { CollectPluginTask(st, queue, deps); };
  ext.SendPluginTask = [deps](std::stop_token st, auto& queue) { SendPluginTask(st, queue, deps); };
  ext.CollectCustomMonitorPluginTask = [deps](std::stop_token st, auto& queue) {
    CollectCustomMonitorPluginTask(st, queue, deps);
  };
  ext.SendCustomMonitorPluginTask = [deps](std::stop_token st, auto& queue) {
    SendCustomMonitorPluginTask(st, queue, deps);
  };
  ext.CollectEventPluginTask = [deps](std::stop_token st, auto& queue) { CollectEventPluginTask(st, queue, deps); };
  ext.SendEventPluginTask = [deps](std::stop_token st, auto& queue) { SendEventPluginTask(st, queue, deps); };
  return ext;
}

}  // namespace agent::vyn::plugins
