#include "settings.h"

#include <algorithm>

namespace agent::tools::endpoint {

const std::vector<std::string_view>& RouteNames() {
  static const std::vector<std::string_view> names = {
      "agent-status", "metric-data", "detailed-metric-data", "process-info",   "events",
      "heartbeat",    "task/pull",   "task/reply",           "meta_data.json", "securitykey",
      "packages",
  };
  return names;
}

namespace {

// Why the misbehaviour map cannot be used, or "" when it can.
std::string CheckMisbehaviour(const std::map<std::string, Misbehaviour>& misbehaviour) {
  const auto& names = RouteNames();
  for (const auto& [route, m] : misbehaviour) {
    if (std::find(names.begin(), names.end(), route) == names.end()) {
      return "misbehaviour for unknown route \"" + route + "\"";
    }
    if (m.delay_ms < 0 || m.times < 0 || m.status < 0 || m.status > 999 || m.body_bytes < 0 ||
        m.cut_after_bytes < -1) {
      return "misbehaviour of \"" + route + "\" out of range";
    }
  }
  return "";
}

}  // namespace

std::expected<Settings, std::string> ParseSettings(std::string_view text) {
  auto settings = core::json::Decode<Settings>(text);
  if (!settings) return std::unexpected("settings: " + settings.error());
  if (auto why = CheckMisbehaviour(settings->misbehaviour); !why.empty()) return std::unexpected("settings: " + why);
  if (settings->temporary_credentials.lifetime_seconds < 0 || settings->max_clock_skew_seconds < 0) {
    return std::unexpected("settings: negative duration");
  }
  return settings;
}

std::expected<std::map<std::string, Misbehaviour>, std::string> ParseMisbehaviour(std::string_view text) {
  auto doc = core::json::Parse(text);
  if (!doc) return std::unexpected("misbehaviour: " + doc.error());
  std::map<std::string, Misbehaviour> misbehaviour;
  if (!doc->is_object()) return std::unexpected("misbehaviour: expected an object of routes");
  if (auto r = core::json::FromJson(*doc, misbehaviour); !r) return std::unexpected("misbehaviour: " + r.error());
  if (auto why = CheckMisbehaviour(misbehaviour); !why.empty()) return std::unexpected("misbehaviour: " + why);
  return misbehaviour;
}

std::expected<std::vector<PulledTask>, std::string> ParseTasks(std::string_view text) {
  auto doc = core::json::Parse(text);
  if (!doc) return std::unexpected("tasks: " + doc.error());
  std::vector<PulledTask> tasks;
  if (doc->is_array()) {
    if (auto r = core::json::FromJson(*doc, tasks); !r) return std::unexpected("tasks: " + r.error());
  } else {
    PulledTask task;
    if (!doc->is_object()) return std::unexpected("tasks: expected an object or an array");
    if (auto r = core::json::FromJson(*doc, task); !r) return std::unexpected("tasks: " + r.error());
    tasks.push_back(std::move(task));
  }
  return tasks;
}

std::string RedactedSettingsJson(const Settings& settings) {
  Settings copy = settings;
  for (auto& pair : copy.credentials) {
    if (!pair.secret.empty()) pair.secret = "***";
  }
  if (!copy.temporary_credentials.secret.empty()) copy.temporary_credentials.secret = "***";
  if (!copy.temporary_credentials.securitytoken.empty()) copy.temporary_credentials.securitytoken = "***";
  return core::json::Encode(copy);
}

std::string VynConfigText(const AgentStatusAnswer& answer) {
  if (answer.vyn_config.is_null()) return "";
  if (answer.vyn_config.is_string()) return answer.vyn_config.get<std::string>();
  return core::json::Dump(answer.vyn_config);
}

}  // namespace agent::tools::endpoint
