#include "app/check/collect.h"

#include <fmt/format.h>

#include <chrono>

#include "app/check/agent_log.h"
#include "core/config/config_store.h"
#include "core/json/json.h"
#include "platform/processes.h"
#include "platform/system_stats.h"
#include "platform/volumes.h"
#include "runtime/task.h"
#include "vyn/aggregate/aggregate.h"
#include "vyn/config/plugin_config.h"
#include "vyn/config/vyn_config.h"
#include "vyn/plugins/run.h"
#include "vyn/plugins/scheduler.h"
#include "vyn/report/report.h"
#include "vyn/service/collector_set.h"
#include "vyn/service/process_inventory.h"
#include "vyn/service/schedule.h"

namespace agent::app::check {
namespace {

namespace cfg = core::config;
namespace vcfg = vyn::config;

// Stands where the schedule expects a transport: the collection never sends, and this makes
// sure of it.
class NoTransport : public core::http::HttpTransport {
 public:
  std::expected<std::string, std::string> HTTPGet(const std::string&, std::size_t) override { return Refuse(); }
  std::expected<void, std::string> HTTPGetTo(const std::string&, std::size_t, const core::http::BodySink&) override {
    return Refuse();
  }
  std::expected<core::http::Response, std::string> HTTPSend(core::http::Request, std::string_view) override {
    return Refuse();
  }

 private:
  static std::unexpected<std::string> Refuse() { return std::unexpected<std::string>("agent-check sends nothing"); }
};

void Note(AgentLog& log, std::ostream& notes) {
  for (const auto& line : log.TakeProblems()) notes << "agent-check: the agent logs: " << line.message << "\n";
}

// The JSON text of a string, for the keys of the printed document.
std::string Quoted(std::string_view text) { return core::json::Dump(core::json::Json(std::string(text))); }

template <typename Kind>
void RunPlugins(const std::vector<vcfg::PluginEntry>& entries, const vyn::plugins::RunEnv& env,
                const vyn::model::MetricIdentity& identity, AgentLog& log, std::vector<std::string>& parts,
                std::ostream& notes) {
  for (std::size_t i = 0; i < entries.size() && i < vyn::plugins::kMaxPluginsPerKind; ++i) {
    const auto& plugin = *entries[i];
    notes << "agent-check: running plugin " << plugin.Path << " once (killed after "
          << vyn::plugins::TimeoutSeconds(plugin) << " s, as the agent would)\n";
    auto item = vyn::plugins::RunPlugin<Kind>(plugin, env);
    Note(log, notes);
    std::string body = "null";
    std::string path(Kind::kText.path);
    if (item) {
      if constexpr (std::is_same_v<Kind, vyn::plugins::DefaultKind>) {
        body = vyn::report::MetricBody(identity, **item, true);
      } else {
        body = core::json::Encode(*item);
      }
    } else {
      path = "(nothing forwarded)";
    }
    parts.push_back(fmt::format("{}:{{{}:{},{}:{}}}", Quoted("plugin " + plugin.Path), Quoted("path"), Quoted(path),
                                Quoted("body"), body));
  }
}

}  // namespace

std::string Indent(std::string_view compact) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        out.push_back(c);
        // An empty object or array stays on its line.
        const char close = c == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out.push_back(close);
          ++i;
          break;
        }
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out.push_back(c);
    }
  }
  return out;
}

bool Collect(const AgentFolder& folder, const CollectOptions& options, runtime::Clock& clock, runtime::Threads& threads,
             runtime::Launcher& launcher, runtime::Files& files, std::ostream& out, std::ostream& notes) {
  AgentLog log;
  const auto timings = runtime::Timings::Standard();
  cfg::CredentialState credentials;
  cfg::ConfigStore general(folder.dir, credentials, clock, files, timings.config);
  int i = 0;
  int j = 0;
  auto record = general.ReadConfig(i, j);
  Note(log, notes);
  if (!record) {
    notes << "agent-check: conf.json cannot be read: nothing collected\n";
    return false;
  }
  const auto& config = **record;
  notes << "agent-check: instance_id \"" << config.InstanceId
        << "\" from conf.json (the agent takes it from the metadata service; nothing is asked here)\n";
  const vyn::model::MetricIdentity identity = vyn::report::IdentityOf(config);

  // The file's process lists stand for the endpoint's settings, which only a heartbeat brings.
  vcfg::ConfigStore vyn_config(folder.dir, clock, files, timings.vyn.config_retry);
  std::vector<vcfg::HbProcess> enabled;
  auto vyn_record = vyn_config.ReadConfig();
  Note(log, notes);
  bool plugins_on = false;
  if (vyn_record) {
    enabled = (*vyn_record)->EnableProcessList;
    plugins_on = (*vyn_record)->EnablePlugin;
    vyn_config.InitConfig();  // loads it for the schedule's specified-process counts
    Note(log, notes);
  }

  auto stats = platform::NewSystemStats();
  auto processes = platform::NewProcesses(threads);
  auto volumes = platform::NewVolumes(threads);
  NoTransport no_transport;
  vyn::service::MetricSchedule schedule(vyn::service::ScheduleDeps{
      .general_config = general,
      .vyn_config = vyn_config,
      .transport = no_transport,
      .processes = *processes,
      .collectors = vyn::service::NewCollectorSet(*stats, *processes, *volumes, clock, timings.vyn),
      .clock = clock,
      .threads = threads,
      .timings = timings.vyn});

  auto inventory_timings = timings.vyn;
  inventory_timings.top_cpu_measure = options.interval;
  vyn::service::ProcessInventory inventory(*processes, clock, threads, inventory_timings);

  notes << "agent-check: cpu and network need two readings: waiting " << options.interval.count()
        << " ms between them, and measuring the top-CPU processes over the same interval\n";
  auto first = schedule.NewWindow(enabled.size());
  (void)schedule.CollectTick(runtime::UnixMilliseconds(clock.WallNow()), enabled, first);
  vyn::model::ChProcessList top;
  runtime::Task measure(threads, "agent-check inventory",
                        [&top, &inventory](std::stop_token) { top = inventory.GetTop5CpuProcessList(); });
  const bool measuring = measure.Joinable();
  (void)runtime::SleepFor(clock, std::stop_token{}, options.interval);
  auto window = schedule.NewWindow(enabled.size());
  const auto now = runtime::UnixMilliseconds(clock.WallNow());
  (void)schedule.CollectTick(now, enabled, window);
  if (vyn_config.HasConfig()) schedule.AppendSpecifiedClasses(now, window);
  measure.Join();
  // A refused thread leaves the measurement to this one.
  if (!measuring) top = inventory.GetTop5CpuProcessList();
  Note(log, notes);
  vyn::aggregate::AvgValue avg;
  const auto averaged = vyn::aggregate::AggregateClasses(window, avg);

  std::vector<std::string> parts;
  parts.push_back(Quoted("/metric-data") + ":" + vyn::report::MetricBody(identity, averaged, true));
  parts.push_back(Quoted("/process-info") + ":" + vyn::report::ProcessInfoBody(config.InstanceId, top));

  if (options.plugins) {
    if (!plugins_on) notes << "agent-check: \"EnablePlugin\" of conf_vyn.json is not true: the agent runs none\n";
    vcfg::PluginConfigStore plugin_config(folder.dir, files);
    const vyn::plugins::RunEnv env{.launcher = launcher, .work_dir = folder.dir, .instance_id = config.InstanceId,
                                   .unit = timings.plugin.unit};
    RunPlugins<vyn::plugins::DefaultKind>(plugin_config.GetDefaultPluginConfig(), env, identity, log, parts, notes);
    RunPlugins<vyn::plugins::CustomMonitorKind>(plugin_config.GetCustomMonitorPluginConfig(), env, identity, log,
                                                parts, notes);
    RunPlugins<vyn::plugins::EventKind>(plugin_config.GetEventPluginConfig(), env, identity, log, parts, notes);
    Note(log, notes);
  }

  std::string document = "{";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) document += ",";
    document += parts[k];
  }
  document += "}";
  out << Indent(document) << "\n";
  return true;
}

}  // namespace agent::app::check
