#include "app/check/config_checks.h"

#include <fmt/format.h>

#include "app/check/key_typos.h"
#include "core/http/transport.h"
#include "core/json/json.h"
#include "core/logs/logger_schema.h"
#include "core/logs/logs_config.h"
#include "platform/file_facts.h"
#include "vyn/plugins/scheduler.h"

namespace agent::app::check {
namespace {

namespace cfg = core::config;
namespace vcfg = vyn::config;

// The agent's own log lines of the last reader call, as findings of `subject`.
void AddLogged(AgentLog& log, Report& report, const std::string& subject) {
  for (auto& line : log.TakeProblems()) {
    const bool error = line.level >= spdlog::level::err;
    report.Add({error ? Verdict::kFail : Verdict::kWarn, subject, "the agent logs: " + line.message});
  }
}

// Misspelt keys of the JSON object in `text`, and of the objects in its arrays under `nested`.
void AddTypos(const std::string& text, const std::vector<std::string>& known, Report& report,
              const std::string& subject, const std::string& nested = {},
              const std::vector<std::string>& nested_known = {}) {
  const auto doc = core::json::ParseFirst(text);
  if (!doc || !doc->is_object()) return;
  for (const auto& typo : FindTypos(*doc, known)) {
    report.Warn(subject, fmt::format("unknown key \"{}\" looks like \"{}\": the agent ignores it", typo.key,
                                     typo.known));
  }
  if (nested.empty()) return;
  for (const auto& [key, value] : doc->items()) {
    if (!core::json::detail::KeyMatchesField(key, nested) || !value.is_array()) continue;
    for (const auto& element : value) {
      for (const auto& typo : FindTypos(element, nested_known)) {
        report.Warn(subject, fmt::format("unknown key \"{}\" of an entry of \"{}\" looks like \"{}\": the agent "
                                         "ignores it",
                                         typo.key, nested, typo.known));
      }
    }
  }
}

// Present and readable as a file; gives its content. A missing file is the caller's verdict.
std::optional<std::string> ReadIfPresent(runtime::Files& files, const std::string& path) {
  auto content = files.Read(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

void CheckThresholds(const cfg::GeneralConfig& c, Report& report) {
  const std::string subject = "conf.json";
  struct Stage {
    const char* key;
    double value;
    double fallback;
    bool memory;
  };
  const Stage stages[] = {{"cpu_first_pct_threshold", c.CPU1stPctThreshold, 10, false},
                          {"memory_first_threshold", static_cast<double>(c.Memory1stThreshold), 209715200, true},
                          {"cpu_second_pct_threshold", c.CPU2ndPctThreshold, 30, false},
                          {"memory_second_threshold", static_cast<double>(c.Memory2ndThreshold), 734003200, true}};
  double effective[4] = {};
  for (int i = 0; i < 4; ++i) {
    const auto& s = stages[i];
    effective[i] = s.value == 0 ? s.fallback : s.value;
    if (s.value < 0) {
      report.Fail(subject, fmt::format("\"{}\" is {}: every fuse check trips this stage and the agent ends "
                                       "itself within minutes; use a positive value or 0 for the default",
                                       s.key, s.value));
    } else if (s.memory && s.value != 0 && s.value < 32.0 * 1024 * 1024) {
      report.Warn(subject, fmt::format("\"{}\" is {} bytes: the agent's own resident memory reaches 32 MiB, so "
                                       "the fuse may end it; 0 selects the default",
                                       s.key, static_cast<std::uint64_t>(s.value)));
    }
  }
  if (effective[0] >= effective[2] || effective[1] >= effective[3]) {
    report.Warn(subject, fmt::format("a first-stage fuse threshold (cpu {}, memory {}) is not below the second "
                                     "stage (cpu {}, memory {}): the second stage decides alone",
                                     effective[0], static_cast<std::uint64_t>(effective[1]), effective[2],
                                     static_cast<std::uint64_t>(effective[3])));
  } else {
    report.Ok(subject, fmt::format("fuse thresholds: cpu {} % / {} %, memory {} / {} bytes", effective[0],
                                   effective[2], static_cast<std::uint64_t>(effective[1]),
                                   static_cast<std::uint64_t>(effective[3])));
  }
}

std::shared_ptr<const cfg::GeneralConfig> CheckGeneral(const AgentFolder& folder, runtime::Clock& clock,
                                                       runtime::Files& files, AgentLog& log, Report& report) {
  const std::string subject = "conf.json";
  const std::string path = folder.dir + "/conf.json";
  const auto text = ReadIfPresent(files, path);
  if (!text) {
    report.Fail(subject, fmt::format("{} cannot be read ({}): the agent waits for it and starts nothing; create "
                                     "it (the package's /etc/agent/conf.json shows every key)",
                                     path, files.Exists(path) ? "unreadable" : "missing"));
    return nullptr;
  }
  cfg::CredentialState credentials;
  cfg::ConfigStore store(folder.dir, credentials, clock, files, runtime::Timings::Standard().config);
  int i = 0;
  int j = 0;
  auto record = store.ReadConfig(i, j);
  AddLogged(log, report, subject);
  if (!record) {
    report.Fail(subject, "the agent cannot use it and retries every 5 s: fix the JSON");
    return nullptr;
  }
  report.Ok(subject, "read by the agent's reader");
  AddTypos(*text, KnownKeys<cfg::GeneralConfig>(), report, subject);
  const auto& c = **record;

  if (c.ClientPort != 0) {
    const auto range = core::http::ClientPortRange(c.ClientPort, c.PortNum);
    if (range.first == 0) {
      report.Warn(subject, fmt::format("\"ClientPort\" {} is outside 1024..65535: the system chooses every local "
                                       "port",
                                       c.ClientPort));
    } else if (range.last - range.first + 1 != c.PortNum) {
      report.Warn(subject, fmt::format("\"PortNum\" {} with \"ClientPort\" {}: the agent uses the local ports "
                                       "{}..{}",
                                       c.PortNum, c.ClientPort, range.first, range.last));
    } else {
      report.Ok(subject, fmt::format("local ports {}..{}", range.first, range.last));
    }
  }
  CheckThresholds(c, report);

  const bool has_keys = !c.AccessKey.empty() && !c.SecretKey.empty();
  if (c.AccessKey.empty() != c.SecretKey.empty()) {
    report.Warn(subject, "only one of \"AccessKey\" and \"SecretKey\" is set: the configured keys cannot sign; "
                         "set both or neither");
  }
  if (!c.AKSKToken.empty()) {
    report.Warn(subject, "\"AKSKToken\" is never used: the token of the temporary credentials is; remove it");
  }
  if (c.RegionId.empty()) {
    report.Warn(subject, "\"RegionId\" is empty: requests are signed for an empty region, which the endpoint "
                         "refuses; set the region");
  }
  if (has_keys) {
    if (const auto facts = platform::ReadFileFacts(path); facts && (facts->mode & 0077) != 0) {
      report.Warn(subject, fmt::format("holds \"SecretKey\" and is readable by other users (mode {:04o}): chmod "
                                       "600 {}",
                                       facts->mode, path));
    }
  }
  if (!c.CaBundleFile.empty()) {
    if (ReadIfPresent(files, c.CaBundleFile)) {
      report.Ok(subject, "HTTPS peers are verified against " + c.CaBundleFile + " alone");
    } else {
      report.Fail(subject, "\"CaBundleFile\" " + c.CaBundleFile + " cannot be read: every HTTPS exchange fails");
    }
  }
  if (c.DetailMonitorEnable) report.Ok(subject, "detail monitoring is on: one detail post every 10 s");
  return *record;
}

std::shared_ptr<const vcfg::VYNConfig> CheckVyn(const AgentFolder& folder, runtime::Clock& clock,
                                                runtime::Files& files, AgentLog& log, Report& report) {
  const std::string subject = "conf_vyn.json";
  const std::string path = folder.dir + "/" + vcfg::kConfigFileName;
  const auto text = ReadIfPresent(files, path);
  if (!text) {
    report.Fail(subject, fmt::format("{} cannot be read ({}): the monitoring service waits for it and starts "
                                     "nothing",
                                     path, files.Exists(path) ? "unreadable" : "missing"));
    return nullptr;
  }
  vcfg::ConfigStore store(folder.dir, clock, files, runtime::Timings::Standard().vyn.config_retry);
  auto record = store.ReadConfig();
  // The empty endpoint has a finding of its own.
  for (auto& line : log.TakeProblems()) {
    if (line.message == vcfg::kNoEndpointWarning) continue;
    report.Add({line.level >= spdlog::level::err ? Verdict::kFail : Verdict::kWarn, subject,
                "the agent logs: " + line.message});
  }
  if (!record) {
    report.Fail(subject, "the monitoring service cannot use it and waits, retrying every 10 s: fix the JSON");
    return nullptr;
  }
  report.Ok(subject, "read by the agent's reader");
  AddTypos(*text, KnownKeys<vcfg::VYNConfig>(), report, subject, "enable_processes", KnownKeys<vcfg::HbProcess>());
  const auto& c = **record;
  const auto raw = core::json::ParseFirst(*text);
  bool says_off = false;
  if (raw && raw->is_object()) {
    for (const auto& [key, value] : raw->items()) {
      if (core::json::detail::KeyMatchesField(key, "Enable") && value.is_boolean() && !value.get<bool>()) says_off = true;
    }
  }
  if (says_off) {
    report.Warn(subject, "\"Enable\": false is overridden: the agent always starts collecting, and the endpoint's "
                         "settings switch it");
  }
  if (!c.EnableProcessList.empty() || !c.SpecifiedProcList.empty()) {
    report.Ok(subject, fmt::format("{} enabled and {} specified processes from the file, until the endpoint's "
                                   "settings replace them",
                                   c.EnableProcessList.size(), c.SpecifiedProcList.size()));
  }
  auto loaded = std::make_shared<vcfg::VYNConfig>(c);
  loaded->Enable = true;
  return loaded;
}

std::optional<std::string> CheckAssistant(const AgentFolder& folder, const vcfg::VYNConfig* vyn,
                                          runtime::Files& files, AgentLog& log, Report& report) {
  const std::string subject = "conf_assistant.json";
  const std::string path = folder.dir + "/" + assistant::config::kConfigFileName;
  const auto text = ReadIfPresent(files, path);
  auto record = assistant::config::ReadConfig(files, folder.dir);
  const auto logged = log.TakeProblems();
  if (!record) {
    const std::string reason = logged.empty() ? path + " cannot be read" : logged.front().message;
    report.Warn(subject, fmt::format("{}: the agent waits 10 s at start, then uses the monitoring endpoint \"{}\" "
                                     "for the assistant",
                                     reason, vyn ? vyn->Endpoint : std::string("(not known)")));
    if (!vyn) return std::nullopt;
    return vyn->Endpoint;
  }
  report.Ok(subject, "read by the agent's reader");
  if (text) AddTypos(*text, KnownKeys<assistant::config::AssistantConfig>(), report, subject);
  return record->Endpoint;
}

std::shared_ptr<const vcfg::PluginConfig> CheckPlugins(const AgentFolder& folder, const vcfg::VYNConfig* vyn,
                                                       runtime::Files& files, AgentLog& log, Report& report) {
  const std::string subject = "plugins/conf.json";
  vcfg::PluginConfigStore store(folder.dir, files);
  const std::string path = store.ConfigPath();
  const bool plugins_on = vyn != nullptr && vyn->EnablePlugin;
  const auto text = ReadIfPresent(files, path);
  if (!text && !files.Exists(path)) {
    (void)log.TakeProblems();
    if (plugins_on) {
      report.Warn(subject, path + " is missing: \"EnablePlugin\" is true but no plugin runs");
    } else {
      report.Ok(subject, "missing; plugins are off (\"EnablePlugin\" of conf_vyn.json)");
    }
    return nullptr;
  }
  auto config = store.ReadPluginConfig();
  // Errors of the reader, then the corrections it logs as warnings.
  AddLogged(log, report, subject);
  if (!config) {
    report.Add({plugins_on ? Verdict::kFail : Verdict::kWarn, subject, "no plugin runs: fix the JSON"});
    return nullptr;
  }
  report.Ok(subject, fmt::format("read by the agent's reader: {} entries", (*config)->Plugins.size()));
  if (text) AddTypos(*text, KnownKeys<vcfg::PluginConfig>(), report, subject, "plugins", KnownKeys<vcfg::EachPluginConfig>());
  if (!plugins_on && !(*config)->Plugins.empty()) {
    report.Warn(subject, fmt::format("{} plugins listed but \"EnablePlugin\" of conf_vyn.json is not true: none "
                                     "runs",
                                     (*config)->Plugins.size()));
  }
  std::size_t per_kind[3] = {0, 0, 0};
  for (const auto& plugin : (*config)->Plugins) {
    const auto kind = vcfg::KindOf(plugin.Type);
    const std::string entry = fmt::format("plugin {}", plugin.Path);
    if (kind == vcfg::PluginKind::kIgnored) {
      report.Warn(entry, fmt::format("type \"{}\" is no kind the agent runs (\"\", \"Agent\", \"Custom Monitor\", "
                                     "\"Event\"; letter case counts): never runs",
                                     plugin.Type));
      continue;
    }
    const auto index = static_cast<std::size_t>(kind);
    if (++per_kind[index] > vyn::plugins::kMaxPluginsPerKind) {
      report.Warn(entry, fmt::format("only the first {} plugins of a kind run: this one never does",
                                     vyn::plugins::kMaxPluginsPerKind));
      continue;
    }
    const char* kinds[] = {"default", "custom monitor", "event"};
    report.Ok(entry, fmt::format("{} plugin, runs every {} s, killed after {} s", kinds[index], plugin.Crontime,
                                 plugin.Crontime * plugin.MaxTimeoutProcNum));
  }
  return *config;
}

std::vector<std::string> CheckLogsConfig(const AgentFolder& folder, runtime::Files& files, Report& report) {
  const std::string subject = "logs_config.xml";
  const std::string path = folder.dir + "/logs_config.xml";
  const auto text = ReadIfPresent(files, path);
  if (!text) {
    report.Warn(subject, path + " cannot be read: the agent runs without any log");
    return {};
  }
  const auto parsed = core::logs::ParseLogsConfig(*text);
  if (!parsed) {
    report.Warn(subject, "the agent cannot parse it (" + parsed.error() + "): it runs without any log");
    return {};
  }
  std::vector<std::string> log_files;
  const struct {
    const char* name;
    const std::string& text;
  } loggers[] = {{"common", parsed->CommonConfig}, {"vyn", parsed->VynConfig}, {"assistant", parsed->AssistantConfig}};
  bool usable = true;
  for (const auto& logger : loggers) {
    if (logger.text.empty() && std::string_view(logger.name) == "assistant") continue;  // shares the vyn logger
    const auto parsed_logger = core::logs::ParseLoggerSpec(core::logs::findLogfileName(logger.text, folder.dir));
    if (!parsed_logger) {
      usable = false;
      report.Warn(subject, fmt::format("the \"{}\" logger is refused ({}): the agent runs without it{}",
                                       logger.name, parsed_logger.error(),
                                       std::string_view(logger.name) == "common" ? " and without the other two" : ""));
      continue;
    }
    for (const auto& output : parsed_logger->outputs) {
      if (const auto* file = std::get_if<core::logs::FileOutput>(&output)) log_files.push_back(file->filename);
      if (const auto* rotating = std::get_if<core::logs::RotatingOutput>(&output)) {
        log_files.push_back(rotating->filename);
      }
    }
  }
  if (usable) report.Ok(subject, "the agent builds its three loggers from it");
  return log_files;
}

}  // namespace

LoadedConfig CheckConfigFiles(const AgentFolder& folder, runtime::Clock& clock, runtime::Files& files, AgentLog& log,
                              Report& report) {
  LoadedConfig loaded;
  loaded.general = CheckGeneral(folder, clock, files, log, report);
  loaded.vyn = CheckVyn(folder, clock, files, log, report);
  loaded.assistant_endpoint = CheckAssistant(folder, loaded.vyn.get(), files, log, report);
  loaded.plugins = CheckPlugins(folder, loaded.vyn.get(), files, log, report);
  loaded.log_files = CheckLogsConfig(folder, files, report);
  return loaded;
}

}  // namespace agent::app::check
