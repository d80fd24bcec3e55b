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
std::expected<json::TextValue, std::string> ValueAt(const json::TextValue& doc, std::string_view key) {
  auto value = doc.Find(key);
  if (!value) return std::unexpected(std::string("Key path not found"));
  return *value;
}

std::string_view TypeName(json::Kind kind) {
  switch (kind) {
    case json::Kind::kNull: return "null";
    case json::Kind::kBool: return "boolean";
    case json::Kind::kNumber: return "number";
    case json::Kind::kString: return "string";
    case json::Kind::kArray: return "array";
    case json::Kind::kObject: return "object";
  }
  return "value";
}

std::string WrongType(const json::TextValue& value, std::string_view want) {
  return "Value is not a " + std::string(want) + " (" + std::string(TypeName(value.kind())) + ")";
}

}  // namespace

SettingsStep ApplySettings(std::string_view text, ConfigStore& store, platform::Processes& processes,
                           const std::function<void(model::ChProcessList)>& report_vanished) {
  auto& log = core::logs::Vyn();
  log.debug("Vyn config is {}", text);

  auto doc = json::Scan(text);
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
    if (value->kind() != json::Kind::kBool) {
      fail_key("enable", WrongType(*value, "boolean"));
      return SettingsStep::kEnable;
    }
    (void)value->Read(enable);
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
    if (value->kind() != json::Kind::kString) {
      fail_key("enable_processes", WrongType(*value, "string"));
      return SettingsStep::kEnableProcesses;
    }
    (void)value->Read(inner);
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
  auto specified = ValueAt(*doc, "specified_procs");
  if (!specified) {
    fail_key("specified_procs", specified.error());
    return SettingsStep::kSpecifiedProcs;
  }
  std::vector<std::string> texts;
  if (auto r = specified->Read(texts); !r) {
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
