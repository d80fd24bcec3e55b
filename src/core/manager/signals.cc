#include "core/manager/signals.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/heartbeat/records.h"
#include "core/logs/loggers.h"
#include "platform/local_time.h"
#include "platform/signals.h"

namespace agent::core::manager {
namespace {

namespace logs = core::logs;

}  // namespace

void SignalSet::Register(int s, SignalHandler handler) { m.try_emplace(s, std::move(handler)); }

std::expected<void, std::string> SignalSet::Handle(int sig) {
  const auto it = m.find(sig);
  if (it == m.end()) return std::unexpected("no handler available for signal " + SignalName(sig));
  it->second(sig);
  return {};
}

std::string SignalName(int sig) {
  std::string name = platform::SignalDescription(sig);
  if (name.empty()) return "signal " + std::to_string(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

std::string NowText(runtime::WallTime now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1'000'000'000;
  const platform::LocalTime local = platform::LocalTimeAt(seconds);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local.fields);
  const long offset_minutes = (local.utc_offset_seconds < 0 ? -local.utc_offset_seconds : local.utc_offset_seconds) / 60;
  char zone[64];
  std::snprintf(zone, sizeof zone, "%c%02ld%02ld %s", local.utc_offset_seconds < 0 ? '-' : '+', offset_minutes / 60,
                offset_minutes % 60, local.zone.c_str());
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
  std::string text = std::string(date) + fraction;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + " " + zone;
}

void HandleSignalDirect(int sig, const SignalHooks& hooks) {
  // The exit below must be reached whatever happens to the report.
  try {
    const runtime::WallTime wall = hooks.now();
    const std::int64_t now = runtime::UnixMilliseconds(wall);
    int status = heartbeat::StatusStopped;
    if (sig == SIG_UPGRADE) {
      status = heartbeat::StatusUpgrading;
      logs::Vyn().info("Agent is upgrading at: {}, signal is {}", NowText(wall), SignalName(sig));
    } else {
      logs::Vyn().info("Shutdown agent at: {}, signal is {}", NowText(wall), SignalName(sig));
    }
    hooks.send_report(status, now);
  } catch (...) {
    logs::Vyn().error("Failed to send agent signal heartbeat.");
  }
  hooks.exit(0);
}

void ExitBySigUserStop(int sig, const SignalHooks& hooks) {
  if (sig == SigUserStop) {
    logs::Vyn().warn("Agent will stop by SigUserStop. Bye");
    hooks.exit(0);
    return;
  }
  logs::Vyn().warn("Handle signal is not SigUserStop");
}

SignalSet BuildHandlerTable(const SignalHooks& hooks) {
  SignalSet set;
  const auto direct = [&hooks](int sig) { HandleSignalDirect(sig, hooks); };
  set.Register(kSigKill, direct);
  set.Register(15, direct);
  set.Register(SIG_UPGRADE, direct);  // already present: the first registration stays
  set.Register(SigUserStop, [&hooks](int sig) { ExitBySigUserStop(sig, hooks); });
  return set;
}

void HandleSignal(std::stop_token stop, platform::SignalSource& source, const SignalHooks& hooks,
                  runtime::Duration wake) {
  logs::Vyn().info("Begin to handle os signal.");
  SignalSet set = BuildHandlerTable(hooks);
  while (!stop.stop_requested()) {
    const auto sig = source.Next(wake);
    if (!sig) continue;
    logs::Vyn().debug("Begin to handle signal: {}", SignalName(*sig));
    if (auto handled = set.Handle(*sig); !handled) {
      logs::Vyn().debug("Handle sig:{} error: {}", SignalName(*sig), handled.error());
    }
  }
}

}  // namespace agent::core::manager
