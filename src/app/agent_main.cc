#include "app/agent_main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include "app/command_line.h"
#include "app/start_delay.h"
#include "core/logs/loggers.h"
#include "core/manager/service_manager.h"
#include "core/upgrade/agent_home.h"
#include "core/version.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace agent::app {
namespace {

namespace logs = core::logs;

// Process-wide start-up work that every invocation runs before the command line is read.
void StartProcess(char** argv) {
  runtime::SetTaskErrorReporter([](std::string_view task, std::string_view what) {
    logs::Vyn().error("Task {} ended by an unexpected error: {}", task, what);
  });
  core::upgrade::InitAgentHome(argv[0]);
  ::mkdir(core::upgrade::AgentTmpHome().c_str(), 0777);
}

int RunAgent(const runtime::Timings& timings) {
  const int draw = DrawStartDelay();
  const auto delay = StartDelayForDraw(draw, timings.app);
  logs::Vyn().info("Agent will sleep {} for hibernation", FormatDuration(delay));
  runtime::SleepFor(std::stop_token{}, delay);
  logs::Vyn().info("Agent wakes up from hibernation");

  // Nothing is ever sent on `start`: the main task waits on it for the life of the process.
  runtime::Channel<bool> start(1);
  core::manager::servicemanager manager(core::manager::ManagerHooks{});
  manager.Init();
  manager.RegisterService();
  manager.InitService();
  manager.HeartBeat();
  manager.StartService();

  std::cout << "Agent starts successfully." << std::endl;
  logs::Vyn().info("This is agent main");
  start.Receive();
  return 0;
}

}  // namespace

int AgentMain(int argc, char** argv, const runtime::Timings& timings) {
  StartProcess(argv);
  switch (ParseCommandLine(argc, argv)) {
    case Command::kVersion:
      std::cout << core::kAgentVersion << "\n";
      return 0;
    case Command::kUsage:
      PrintUsage(std::cout);
      return 0;
    case Command::kStop:
      logs::Vyn().info("Agent will send stop signal");
      return 0;
    case Command::kUpgrade:
      logs::Vyn().info("This will send upgrade signal");
      return 0;
    case Command::kRunAgent:
      return RunAgent(timings);
  }
  return 0;
}

}  // namespace agent::app
