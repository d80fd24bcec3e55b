#include "app/agent_main.h"

#include <iostream>
#include <memory>

#include "app/command_line.h"
#include "app/start_delay.h"
#include "app/wiring.h"
#include "core/http/utils.h"
#include "core/logs/logs_config.h"
#include "core/logs/loggers.h"
#include "core/logs/program_path.h"
#include "core/upgrade/agent_home.h"
#include "core/version.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace agent::app {
namespace {

namespace logs = core::logs;

// Process-wide start-up work that every invocation runs before the command line is read:
// loggers first, so every later step can log; then the temporary directory.
void StartProcess(char** argv) {
  logs::SetProgramPath(argv[0] ? argv[0] : "");
  logs::loadAppConfig();
  logs::InstallTaskReporters();
  core::upgrade::InitAgentHome(argv[0] ? argv[0] : "");
  (void)core::http::CreateDir(core::upgrade::AgentTmpHome());
}

int RunAgent(Wiring& wiring, const runtime::Timings& timings) {
  const int draw = DrawStartDelay();
  const auto delay = StartDelayForDraw(draw, timings.app);
  logs::Vyn().info("Agent will sleep {} for hibernation", FormatDuration(delay));
  runtime::SleepFor(std::stop_token{}, delay);
  logs::Vyn().info("Agent wakes up from hibernation");

  // Nothing is ever sent on `start`: the main task waits on it for the life of the process.
  runtime::Channel<bool> start(1);
  wiring.StartAgent();

  std::cout << "Agent starts successfully." << std::endl;
  logs::Vyn().info("This is agent main");
  start.Receive();
  return 0;
}

}  // namespace

int AgentMain(int argc, char** argv, const runtime::Timings& timings) {
  StartProcess(argv);
  const Command command = ParseCommandLine(argc, argv);
  if (command == Command::kVersion) {
    std::cout << core::kAgentVersion << "\n";
    return 0;
  }
  if (command == Command::kUsage) {
    PrintUsage(std::cout);
    return 0;
  }
  Wiring wiring(timings, logs::GetCurrentDirectory(), core::upgrade::AgentTmpHome(), ExitProcess);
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
      return RunAgent(wiring, timings);
    case Command::kVersion:
    case Command::kUsage:
      break;
  }
  return 0;
}

}  // namespace agent::app
