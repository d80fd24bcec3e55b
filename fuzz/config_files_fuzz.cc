// The configuration files beside the agent: conf.json, conf_vyn.json, conf_assistant.json and
// plugins/conf.json. Each input is read as every one of them, since all four are JSON records
// read the same way, and then goes through what the agent derives from each record.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "assistant/config/assistant_config.h"
#include "core/circuitbreaker/fuse.h"
#include "core/config/general_config.h"
#include "core/http/transport.h"
#include "core/json/json.h"
#include "fuzz/support.h"
#include "vyn/config/plugin_config.h"
#include "vyn/config/vyn_config.h"
#include "vyn/plugins/run.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::InstallFormattingLoggers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = agent::core::json;
  namespace vyn = agent::vyn;
  const auto text = agent::fuzz::Text(data, size);

  if (auto general = json::DecodeFirst<agent::core::config::GeneralConfig>(text)) {
    (void)agent::core::circuitbreaker::get1stThreshold(&*general);
    (void)agent::core::circuitbreaker::get2ndThreshold(&*general);
    (void)agent::core::http::ClientPortRange(general->ClientPort, general->PortNum);
  }
  (void)vyn::config::ParseConfig(text);
  (void)json::DecodeFirst<agent::assistant::config::AssistantConfig>(text);
  agent::fuzz::ExpectDocumentRereadSame(text);
  agent::fuzz::ExpectConfigRereadSame<agent::core::config::GeneralConfig>(text);
  agent::fuzz::ExpectConfigRereadSame<vyn::config::VYNConfig>(text);
  agent::fuzz::ExpectConfigRereadSame<agent::assistant::config::AssistantConfig>(text);
  agent::fuzz::ExpectConfigRereadSame<vyn::config::PluginConfig>(text);
  if (auto plugins = vyn::config::ParsePluginConfig(text)) {
    vyn::config::CorrectPluginConfig(*plugins);
    for (const auto& plugin : plugins->Plugins) {
      (void)vyn::config::KindOf(plugin.Type);
      (void)vyn::plugins::PluginSeconds(plugin.Crontime, std::chrono::seconds(1));
      (void)vyn::plugins::PluginSeconds(vyn::plugins::TimeoutSeconds(plugin), std::chrono::milliseconds(16));
    }
  }
  return 0;
}
