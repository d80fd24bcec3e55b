#include "app/agent_main.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/command_line.h"
#include "app/start_delay.h"
#include "app/wiring.h"
#include "core/circuitbreaker/self_protection.h"
#include "core/config/config_store.h"
#include "core/logs/logs_config.h"
#include "core/logs/loggers.h"
#include "core/logs/program_path.h"
#include "core/upgrade/agent_home.h"
#include "core/version.h"
#include "platform/environment.h"
#include "platform/hardening.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/signals.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "runtime/threads.h"

namespace agent::app {
namespace {

namespace logs = core::logs;

// Set to "1" in the agent's environment, it keeps core dumps possible for debugging a crash.
constexpr const char* kAllowCoreDumps = "AGENT_ALLOW_CORE_DUMPS";

// Whether the process was kept from dumping core, and why not when it was not.
struct CoreDumps {
  bool allowed_by_operator = false;
  std::optional<std::string> failure;
};

// Before anything else holds a secret: a core file would carry the keys in memory to disk.
CoreDumps ForbidCoreDumpsUnlessAsked() {
  if (platform::GetEnv(kAllowCoreDumps) == "1") return CoreDumps{.allowed_by_operator = true, .failure = {}};
  auto forbidden = platform::ForbidCoreDumps();
  if (!forbidden) return CoreDumps{.allowed_by_operator = false, .failure = forbidden.error().message};
  return {};
}

// What the agent does with the programs it runs and with its own core, once at start.
void LogProcessSafety(const CoreDumps& core_dumps) {
  if (core_dumps.allowed_by_operator) {
    logs::Vyn().warn("Core dumps stay possible ({}=1): a core file holds the keys the agent has in memory",
                     kAllowCoreDumps);
  } else if (core_dumps.failure) {
    logs::Vyn().error("Forbid core dumps failed, error is {}", *core_dumps.failure);
  }
  logs::Vyn().info("Each shell task and plugin runs in {}", platform::ChildContainment());
}

// Process-wide start-up work that every invocation runs before the command line is read:
// the allocator's settings, then the loggers, so every later step can log; then the temporary
// directory.
void StartProcess(const std::string& program, runtime::Files& files) {
  platform::TuneAllocator();
  logs::SetProgramPath(program);
  logs::loadAppConfig(files);
  logs::InstallTaskReporters();
  core::upgrade::InitAgentHome(program);
  (void)core::upgrade::CreateDir(core::upgrade::AgentTmpHome());
}

// A failed single-instance check: the process lives on for the guard's wait, then ends with
// status 2 and the guard's error on standard error. Nothing else has started.
[[noreturn]] void FailStart(const std::string& error, runtime::Clock& clock, const runtime::AppTimings& timings) {
  logs::Vyn().warn("Agent will sleep one minute after single instance check error.Pid: {}", platform::OwnPid());
  logs::Vyn().flush();
  runtime::SleepFor(clock, std::stop_token{}, timings.guard_failure_wait);
  std::fprintf(stderr, "fatal error: %s\n", error.c_str());
  ExitProcess(2);
}

int RunAgent(Wiring& wiring, core::circuitbreaker::SelfProtection& protection, runtime::Clock& clock,
             const runtime::Timings& timings, const CoreDumps& core_dumps) {
  // Another agent's single-instance check may ask this one to stop at any time; suspended by
  // the default action, this agent would keep the lock for ever.
  if (auto held = platform::HoldUserStop(); !held) {
    logs::Vyn().error("Hold user stop signal failed, error is {}", held.error().message);
  }
  if (auto guard = protection.SingleInstanceCheck(); !guard) FailStart(guard.error(), clock, timings.app);
  LogProcessSafety(core_dumps);
  protection.BackOffIfNeeded();

  const int draw = DrawStartDelay(static_cast<std::uint64_t>(clock.WallNow().time_since_epoch().count()));
  const auto delay = StartDelayForDraw(draw, timings.app);
  logs::Vyn().info("Agent will sleep {} for hibernation", FormatDuration(delay));
  runtime::SleepFor(clock, std::stop_token{}, delay);
  logs::Vyn().info("Agent wakes up from hibernation");

  // Nothing is ever sent on `start`: the main task waits on it for the life of the process.
  runtime::Channel<bool> start(1);
  wiring.StartAgent();
  runtime::Task fuse = protection.StartFuse([&wiring] { return wiring.Config().GetConfig(); });

  std::cout << "Agent starts successfully." << std::endl;
  logs::Vyn().info("This is agent main");
  start.Receive();
  return 0;
}

}  // namespace

int AgentMain(const std::vector<std::string>& args, const runtime::Timings& timings) {
  const CoreDumps core_dumps = ForbidCoreDumpsUnlessAsked();
  // The one clock of the process: every component reads and waits on it. Beside it the one
  // launcher of programs and the one access to files.
  runtime::SystemClock clock;
  // The one thread starter of the process, made before any thread and gone after every
  // component that starts one.
  runtime::SystemThreads threads;
  runtime::SystemLauncher launcher;
  runtime::SystemFiles files;
  StartProcess(args.empty() ? std::string() : args.front(), files);
  // Last of the process-wide work: the fuse's handle on its own process and the record path.
  core::circuitbreaker::SelfProtection protection(core::config::GetWorkingPath(), clock, threads, files, timings.fuse,
                                                  ExitProcess);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  const Command command = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  if (command == Command::kVersion) {
    std::cout << core::kAgentVersion << "\n";
    return 0;
  }
  if (command == Command::kUsage) {
    PrintUsage(std::cout);
    return 0;
  }
  Wiring wiring(clock, threads, launcher, files, timings, logs::GetCurrentDirectory(), core::upgrade::AgentTmpHome(),
                ExitProcess);
  switch (command) {
    case Command::kStop:
      logs::Vyn().info("Agent will send stop signal");
      wiring.ReportAndExit(core::manager::SIG_STOP);
      return 0;
    case Command::kUpgrade:
      logs::Vyn().info("This will send upgrade signal");
      wiring.ReportAndExit(core::manager::SIG_UPGRADE);
      return 0;
    case Command::kRunAgent:
      return RunAgent(wiring, protection, clock, timings, core_dumps);
    case Command::kVersion:
    case Command::kUsage:
      break;
  }
  return 0;
}

}  // namespace agent::app
