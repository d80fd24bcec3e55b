// The answers of the monitoring endpoint's heartbeat (the version offer and the monitoring
// settings text inside it) and of the assistant's heartbeat. Each input is read as both answers
// and as a settings text of its own; the settings are applied to a loaded monitoring
// configuration, as the settings task does.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "assistant/heartbeat/heartbeat.h"
#include "core/heartbeat/heartbeat.h"
#include "core/json/json.h"
#include "fuzz/support.h"
#include "platform/processes.h"
#include "runtime/clock.h"
#include "tests/support/exists_only_processes.h"
#include "vyn/config/settings.h"
#include "vyn/config/vyn_config.h"

namespace {

namespace platform = agent::platform;

// Whether a pid exists follows from the pid alone (running, gone, or a failed check), so every
// input replays the same way; nothing else is asked by the settings.
class PidRuleProcesses final : public agent::testing::ExistsOnlyProcesses {
 public:
  platform::Result<bool> Exists(platform::Pid pid) override {
    switch (static_cast<unsigned>(pid) % 3) {
      case 0: return true;
      case 1: return false;
      default: return std::unexpected(platform::ErrnoError("kill", EPERM));
    }
  }
};

agent::vyn::config::ConfigStore* settings_store = nullptr;
PidRuleProcesses* processes = nullptr;

void ApplySettings(std::string_view text) {
  agent::vyn::config::ApplySettings(text, *settings_store, *processes,
                                    [](agent::vyn::model::ChProcessList vanished) { (void)vanished.size(); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::InstallFormattingLoggers();
  const auto dir = agent::fuzz::ScratchDir();
  std::ofstream(dir / "conf_vyn.json") << R"({"Endpoint":"http://127.0.0.1:1","EnablePlugin":false})";
  static agent::runtime::SystemClock clock;
  static agent::runtime::SystemFiles files;
  settings_store = new agent::vyn::config::ConfigStore(dir.string(), clock, files, std::chrono::milliseconds(1));
  settings_store->InitConfig();
  processes = new PidRuleProcesses();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = agent::core::json;
  const auto text = agent::fuzz::Text(data, size);
  if (auto answer = json::Decode<agent::core::heartbeat::HBResponse>(text)) {
    agent::core::heartbeat::updateAgent(*answer, [](const std::string&, const std::string&, const std::string&) {
      return std::expected<void, std::string>();
    });
    ApplySettings(answer->VynConfig);
  }
  (void)json::Decode<agent::assistant::heartbeat::HBResp>(text);
  ApplySettings(text);
  agent::fuzz::ExpectDocumentRereadSame(text);
  agent::fuzz::ExpectRecordRereadSame<agent::core::heartbeat::HBResponse>(text);
  agent::fuzz::ExpectRecordRereadSame<agent::assistant::heartbeat::HBResp>(text);
  return 0;
}
