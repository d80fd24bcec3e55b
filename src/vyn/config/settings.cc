#include "vyn/config/settings.h"

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/logs/loggers.h"

namespace agent::vyn::config {
namespace {

namespace json = core::json;

// The value at one top-level key of a JSON object, the key matched exactly.
std::expected<const json::Json*, std::string> ValueAt(const json::Json& doc, std::string_view key) {
  if (!doc.is_object()) return std::unexpected(std::string("Key path not found"));
  const auto it = doc.find(std::string(key));
  if (it == doc.end()) return std::unexpected(std::string("Key path not found"));
  return &*it;
}

std::string WrongType(const json::Json& value, std::string_view want) {
  return "Value is not a " + std::string(want) + " (" + std::string(value.type_name()) + ")";
}

}  // namespace

SettingsStep ApplySettings(std::string_view text, ConfigStore& store, platform::Processes& processes,
                           const std::function<void(model::ChProcessList)>& report_vanished) {
  auto& log = core::logs::Vyn();
  log.debug("Vyn config is {}", text);

  auto doc = json::Parse(text);
  const auto fail_key = [&](std::string_view key, const std::string& error) {
    log.error("Failed to parse config :[{}] to get {}, error is {}", text, key, error);
  };

  // "enable"
  bool enable = false;
  {
    if (!doc) {
      fail_key("enable", doc.error());
      return SettingsStep::kEnable;
    }
    auto value = ValueAt(*doc, "enable");
    if (!value) {
      fail_key("enable", value.error());
      return SettingsStep::kEnable;
    }
    if (!(*value)->is_boolean()) {
      fail_key("enable", WrongType(**value, "boolean"));
      return SettingsStep::kEnable;
    }
    enable = (*value)->get<bool>();
  }
  store.Update([&](VYNConfig& c) {
    if (c.Enable != enable) c.Enable = enable;
  });

  // "enable_processes": a string that itself holds JSON.
  std::string inner;
  {
    auto value = ValueAt(*doc, "enable_processes");
    if (!value) {
      fail_key("enable_processes", value.error());
      return SettingsStep::kEnableProcesses;
    }
    if (!(*value)->is_string()) {
      fail_key("enable_processes", WrongType(**value, "string"));
      return SettingsStep::kEnableProcesses;
    }
    inner = (*value)->get<std::string>();
  }
  auto listed = json::Decode<std::vector<HbProcess>>(inner);
  if (!listed) {
    log.error("Failed to unmarshal enable process list, error is {}", listed.error());
    return SettingsStep::kProcessList;
  }

  std::vector<HbProcess> enabled;
  model::ChProcessList vanished;
  for (const auto& p : *listed) {
    auto exists = processes.Exists(p.Pid);
    if (!exists) {
      log.error("Failed to check process exist, error is {}", exists.error().message);
      continue;
    }
    if (*exists) {
      enabled.push_back(p);
    } else {
      vanished.push_back(model::ProcessInfo{.Pid = p.Pid, .Pname = p.Pname, .Status = false, .Cmdline = "",
                                            .CreateTime = 0});
    }
  }
  if (!vanished.empty()) report_vanished(std::move(vanished));
  store.Update([&](VYNConfig& c) { c.EnableProcessList = std::move(enabled); });

  // "specified_procs": a JSON array of texts.
  const json::Json* specified = nullptr;
  {
    auto value = ValueAt(*doc, "specified_procs");
    if (!value) {
      fail_key("specified_procs", value.error());
      return SettingsStep::kSpecifiedProcs;
    }
    specified = *value;
  }
  std::vector<std::string> texts;
  if (auto r = json::FromJson(*specified, texts); !r) {
    log.error("Failed to unmarshal specified process list, error is {}", r.error());
    return SettingsStep::kSpecifiedList;
  }
  store.Update([&](VYNConfig& c) { c.SpecifiedProcList = std::move(texts); });
  return SettingsStep::kDone;
}

void updateConfig(std::stop_token stop, runtime::Channel<std::string>& chVynConfigChan, ConfigStore& store,
                  platform::Processes& processes, runtime::Channel<model::ChProcessList>& chProcessInfo) {
  while (auto text = chVynConfigChan.Receive(stop)) {
    ApplySettings(*text, store, processes, [&](model::ChProcessList vanished) {
      chProcessInfo.Send(std::move(vanished), stop);
    });
  }
}

}  // namespace agent::vyn::config
