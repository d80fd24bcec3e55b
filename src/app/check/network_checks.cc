#include "app/check/network_checks.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/http/transport.h"
#include "core/metadata/metadata.h"
#include "runtime/task.h"

namespace agent::app::check {
namespace {

namespace cfg = core::config;
using Clock = std::chrono::system_clock;

// The first of the agent's lines about a failure, which names its cause; the rest repeat it.
std::string Joined(const std::vector<LoggedLine>& lines) {
  if (lines.empty()) return "no reason logged";
  if (lines.size() == 1) return lines.front().message;
  return fmt::format("{} (and {} more lines)", lines.front().message, lines.size() - 1);
}

struct Probe {
  EndpointRole role;
  std::string base;
  std::string path;
  const char* service;
};

}  // namespace

void CheckNetwork(const AgentFolder& folder, const LoadedConfig& loaded, const AddressRules& rules,
                  const runtime::HttpTimings& http, runtime::Clock& clock, runtime::Threads& threads,
                  runtime::Files& files, AgentLog& log,
                  Report& report) {
  std::vector<Probe> probes;
  if (loaded.vyn) {
    const Finding finding = CheckAddress(EndpointRole::kMonitoring, loaded.vyn->Endpoint, rules);
    report.Add(finding);
    if (finding.verdict != Verdict::kFail && !loaded.vyn->Endpoint.empty()) {
      probes.push_back({EndpointRole::kMonitoring, loaded.vyn->Endpoint, "/agent-status", "HB"});
    }
  }
  if (loaded.assistant_endpoint) {
    const Finding finding = CheckAddress(EndpointRole::kAssistant, *loaded.assistant_endpoint, rules);
    report.Add(finding);
    if (finding.verdict != Verdict::kFail && !loaded.assistant_endpoint->empty()) {
      probes.push_back({EndpointRole::kAssistant, *loaded.assistant_endpoint, "/heartbeat", "VYN"});
    }
  }
  if (!loaded.general) return;
  const Finding metadata_address = CheckAddress(EndpointRole::kMetadata, loaded.general->MetadataEndpoint, rules);
  report.Add(metadata_address);
  const std::string metadata_subject(RoleSubject(EndpointRole::kMetadata));

  // The agent's own first load: conf.json, then the identity and the temporary credentials.
  cfg::CredentialState credentials;
  cfg::ConfigStore store(folder.dir, credentials, clock, files, runtime::Timings::Standard().config);
  core::http::Transport transport(store, credentials, clock, http);
  core::metadata::Metadata metadata(
      credentials, [&transport](const std::string& url) { return transport.HTTPGet(url); }, clock);
  const bool read_metadata = metadata_address.verdict != Verdict::kFail;
  if (read_metadata) store.SetMetadataStep(&metadata);
  const auto started = clock.Now();
  {
    // conf.json was read a moment ago; should it vanish meanwhile, the load gives up instead of
    // waiting for it as the agent would.
    std::stop_source give_up;
    runtime::Task watchdog(threads, "agent-check watchdog", [&give_up, &clock](std::stop_token done) {
      if (runtime::SleepFor(clock, done, std::chrono::minutes(3))) give_up.request_stop();
    });
    store.InitConfig(give_up.get_token());
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - started);
  const auto logged = log.TakeProblems();
  if (!store.HasConfig()) {
    report.Fail("conf.json", "could not be loaded again for the network checks: " + Joined(logged));
    return;
  }
  const auto config = store.GetConfig();
  const auto& file = *loaded.general;
  if (read_metadata) {
    if (const auto identity = metadata.CachedMetaData()) {
      report.Ok(metadata_subject, fmt::format("identity read: instance \"{}\", project \"{}\"", identity->InstanceId,
                                              identity->ProjectId));
      if (!file.InstanceId.empty() && file.InstanceId != identity->InstanceId) {
        report.Warn("conf.json", fmt::format("\"InstanceId\" \"{}\" differs from the metadata's \"{}\": the agent's "
                                             "records alternate between the two; correct it or remove it",
                                             file.InstanceId, identity->InstanceId));
      }
      if (!file.ProjectId.empty() && file.ProjectId != identity->ProjectId) {
        report.Warn("conf.json", fmt::format("\"ProjectId\" \"{}\" differs from the metadata's \"{}\": the agent's "
                                             "URLs alternate between the two; correct it or remove it",
                                             file.ProjectId, identity->ProjectId));
      }
    } else {
      const bool needed = file.InstanceId.empty() || file.ProjectId.empty();
      report.Add({needed ? Verdict::kFail : Verdict::kWarn, metadata_subject,
                  fmt::format("no identity within the agent's time-outs ({} s each; {} ms in all): {}; the agent "
                              "{}",
                              http.total_timeout.count() / 1000, took.count(), Joined(logged),
                              needed ? "has no instance or project identifier until it answers"
                                     : "keeps the identifiers of conf.json meanwhile")});
    }
  }
  const bool has_keys = !file.AccessKey.empty() && !file.SecretKey.empty();
  const auto api = credentials.Api();
  if (!api.access.empty()) {
    const auto expiry = core::metadata::ParseExpiry(api.expires_at);
    if (!expiry) {
      report.Warn(metadata_subject, "temporary credentials whose expiry \"" + api.expires_at +
                                        "\" does not parse: the agent never refreshes them by time");
    } else if (*expiry <= std::chrono::floor<std::chrono::seconds>(Clock::now())) {
      report.Add({has_keys ? Verdict::kWarn : Verdict::kFail, metadata_subject,
                  fmt::format("the temporary credentials expired at {} (by this host's clock)", UtcText(*expiry))});
    } else {
      report.Ok(metadata_subject,
                fmt::format("temporary credentials present, valid until {}", UtcText(*expiry)));
    }
  } else if (has_keys) {
    report.Ok("credentials", "the keys of conf.json sign the requests (no temporary credentials)");
  } else {
    report.Fail("credentials", "no temporary credentials from the metadata service and no keys in conf.json: "
                               "nothing the agent sends can be signed");
  }

  bool clock_checked = false;
  for (const auto& probe : probes) {
    const std::string subject(RoleSubject(probe.role));
    const std::string url = probe.base + "/V1.0/" + config->ProjectId + probe.path;
    core::http::Request request{.method = "GET", .url = url, .headers = {}, .body = std::nullopt};
    auto response = transport.HTTPSend(std::move(request), probe.service);
    const auto received = Clock::now();
    (void)log.TakeProblems();
    if (!response) {
      report.Fail(subject, fmt::format("no answer within the agent's time-outs: {}", response.error()));
      continue;
    }
    if (response->status == 401 || response->status == 403) {
      report.Fail(subject, fmt::format("refused the signed GET of {} (status {}: {}): check the keys, the "
                                       "temporary credentials, \"RegionId\" and the clock",
                                       probe.path, response->status, response->body.substr(0, 200)));
    } else {
      report.Ok(subject, fmt::format("answers a signed GET of {} with status {} (the agent only POSTs there; a "
                                     "GET changes nothing)",
                                     probe.path, response->status));
    }
    if (clock_checked) continue;
    const std::string date = response->headers.Get("Date");
    if (date.empty()) continue;
    if (const auto theirs = ParseHttpDate(date)) {
      clock_checked = true;
      report.Add(ClockFinding(std::chrono::floor<std::chrono::seconds>(received) - *theirs));
    }
  }
  if (!clock_checked && !probes.empty()) {
    report.Warn("clock", "no endpoint answer carried a Date header: the clock could not be compared");
  }
}

}  // namespace agent::app::check
