#include "core/manager/signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/heartbeat/records.h"
#include "support/log_capture.h"

namespace agent::core::manager {
namespace {

using agent::testing::LogCapture;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the signal paths did: reports posted (status, time) and exits asked for.
struct Effects {
  std::vector<std::pair<int, std::int64_t>> reports;
  std::vector<int> exits;
  SignalHooks Hooks() {
    return {.send_report = [this](int status, std::int64_t t) { reports.emplace_back(status, t); },
            .exit = [this](int code) { exits.push_back(code); },
            .now = [] { return std::chrono::system_clock::now(); }};
  }
};

// The numbers of the handler table, the same on every system the agent runs on.
constexpr int kHangup = 1;
constexpr int kInterrupt = 2;
constexpr int kQuit = 3;
constexpr int kKill = 9;
constexpr int kTerminate = 15;
constexpr int kTerminalStop = 20;

TEST(Signals, PlatformNumbers) {
  EXPECT_EQ(SIG_STOP, kQuit);
  EXPECT_EQ(SIG_UPGRADE, kTerminate);
  EXPECT_EQ(SigUserStop, kTerminalStop);
  EXPECT_EQ(kSigKill, kKill);
  // The names stand for the platform's own numbers rather than fixing them here.
  EXPECT_EQ(&SIG_STOP, &platform::kQuitSignal);
  EXPECT_EQ(&SIG_UPGRADE, &platform::kTerminateSignal);
  EXPECT_EQ(&SigUserStop, &platform::kUserStopSignal);
  EXPECT_EQ(&kSigKill, &platform::kKillSignal);
}

TEST(Signals, TableActions) {
  const struct {
    int sig;
    bool handled;
    int report;  // heartbeat status posted, or -1 for none
    bool exits;
    const char* log;
  } cases[] = {
      {kTerminate, true, heartbeat::StatusUpgrading, true, "Agent is upgrading at: "},
      {kKill, true, heartbeat::StatusStopped, true, "Shutdown agent at: "},
      {kTerminalStop, true, -1, true, "Agent will stop by SigUserStop. Bye"},
      {kInterrupt, false, -1, false, nullptr},
      {kHangup, false, -1, false, nullptr},
      {kQuit, false, -1, false, nullptr},  // only the command word reports a stop with it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    LogCapture logs;
    Effects effects;
    const SignalHooks hooks = effects.Hooks();
    SignalSet table = BuildHandlerTable(hooks);
    const std::int64_t before = NowMs();
    auto handled = table.Handle(c.sig);
    const std::int64_t after = NowMs();
    EXPECT_EQ(handled.has_value(), c.handled);
    if (!c.handled) {
      EXPECT_EQ(handled.error(), "no handler available for signal " + SignalName(c.sig));
    }
    if (c.report >= 0) {
      ASSERT_EQ(effects.reports.size(), 1u);
      EXPECT_EQ(effects.reports[0].first, c.report);
      EXPECT_GE(effects.reports[0].second, before);
      EXPECT_LE(effects.reports[0].second, after);
    } else {
      EXPECT_TRUE(effects.reports.empty());
    }
    EXPECT_EQ(effects.exits, c.exits ? std::vector<int>{0} : std::vector<int>{});
    if (c.log) {
      EXPECT_TRUE(logs.Contains(c.log)) << logs.Dump();
    }
  }
  EXPECT_EQ(BuildHandlerTable(SignalHooks{}).m.size(), 3u);
}

TEST(Signals, DirectReports) {
  const struct {
    int sig;
    int status;
    std::string log;
  } cases[] = {
      {SIG_STOP, heartbeat::StatusStopped, "signal is " + SignalName(kQuit)},
      {SIG_UPGRADE, heartbeat::StatusUpgrading, "signal is " + SignalName(kTerminate)},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Effects effects;
    const std::int64_t before = NowMs();
    HandleSignalDirect(c.sig, effects.Hooks());
    ASSERT_EQ(effects.reports.size(), 1u);
    EXPECT_EQ(effects.reports[0].first, c.status);
    EXPECT_GE(effects.reports[0].second, before);
    EXPECT_EQ(effects.exits, std::vector<int>{0});
    const char* head = c.status == heartbeat::StatusUpgrading ? "Agent is upgrading at: " : "Shutdown agent at: ";
    EXPECT_TRUE(logs.Contains(spdlog::level::info, head)) << logs.Dump();
    EXPECT_TRUE(logs.Contains(spdlog::level::info, c.log)) << logs.Dump();
  }
  EXPECT_EQ(SignalName(kTerminate), "terminated");
  EXPECT_EQ(SignalName(kQuit), "quit");
}

TEST(Signals, AReportThatThrowsIsAFailedReportAndTheProcessStillEnds) {
  LogCapture logs;
  std::vector<int> exits;
  const SignalHooks hooks{.send_report = [](int, std::int64_t) { throw std::runtime_error("no configuration"); },
                          .exit = [&](int code) { exits.push_back(code); },
                          .now = [] { return std::chrono::system_clock::now(); }};
  HandleSignalDirect(SIG_UPGRADE, hooks);
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(logs.Count(spdlog::level::err, "Failed to send agent signal heartbeat."), 1u) << logs.Dump();
}

TEST(Signals, RegistrationAndUserStop) {
  SignalSet set;
  std::vector<std::string> calls;
  set.Register(15, [&](int) { calls.push_back("first"); });
  set.Register(15, [&](int) { calls.push_back("second"); });
  ASSERT_TRUE(set.Handle(15).has_value());
  EXPECT_EQ(calls, std::vector<std::string>{"first"});

  LogCapture logs;
  Effects effects;
  ExitBySigUserStop(kTerminate, effects.Hooks());
  EXPECT_TRUE(effects.exits.empty());
  EXPECT_TRUE(logs.Contains(spdlog::level::warn, "Handle signal is not SigUserStop"));
  ExitBySigUserStop(SigUserStop, effects.Hooks());
  EXPECT_EQ(effects.exits, std::vector<int>{0});
  EXPECT_TRUE(logs.Contains(spdlog::level::warn, "Agent will stop by SigUserStop. Bye"));
  EXPECT_TRUE(effects.reports.empty());
}

}  // namespace
}  // namespace agent::core::manager
