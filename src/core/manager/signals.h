#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <stop_token>
#include <string>

#include "platform/signals.h"
#include "runtime/clock.h"
#include "runtime/timings.h"

namespace agent::core::manager {

// Signal numbers as the platform numbers them (3, 15, 20 and 9 on the usual systems).
// SIG_STOP, SIG_UPGRADE and SigUserStop keep the names the design documents give them.
inline constexpr const int& SIG_STOP = platform::kQuitSignal;          // passed by the command word "stop"
inline constexpr const int& SIG_UPGRADE = platform::kTerminateSignal;  // passed by "upgrade"; the "upgrading" report
inline constexpr const int& SigUserStop = platform::kUserStopSignal;   // ends the agent without a report
inline constexpr const int& kSigKill = platform::kKillSignal;          // registered for the "stopped" report

using SignalHandler = std::function<void(int)>;

struct SignalSet {
  std::map<int, SignalHandler> m;

  // The first registration of a signal wins.
  void Register(int s, SignalHandler handler);
  std::expected<void, std::string> Handle(int sig);
};

// How the signal paths reach the rest of the agent.
struct SignalHooks {
  // Builds the report with this heartbeat status and time and posts it, logging the outcome.
  // Returns within a bounded time once the general configuration has loaded. What it throws
  // counts as a failed report.
  std::function<void(int status, std::int64_t time_ms)> send_report;
  // Flushes the logs and ends the process with this status; never returns in production.
  std::function<void(int code)> exit;
  // The wall-clock time of the report and of its log line.
  std::function<runtime::WallTime()> now;
};

// Posts the "upgrading" (signal 15) or "stopped" (any other) report and ends the process
// with status 0, whatever the outcome of the post (a thrown error included).
void HandleSignalDirect(int sig, const SignalHooks& hooks);

// Ends the process with status 0 when `sig` is SigUserStop.
void ExitBySigUserStop(int sig, const SignalHooks& hooks);

SignalSet BuildHandlerTable(const SignalHooks& hooks);

// The signal task: takes each delivered signal and runs its handler, waking every `wake` to
// look for a stop request.
void HandleSignal(std::stop_token stop, platform::SignalSource& source, const SignalHooks& hooks,
                  runtime::Duration wake);

// The name of a signal as the logs show it ("terminated", "quit", ...).
std::string SignalName(int sig);

// The current time as the logs show it: 2026-12-15 12:40:38.123456789 +0000 UTC.
std::string NowText(runtime::WallTime now);

}  // namespace agent::core::manager
