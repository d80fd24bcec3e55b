#include "app/agent_main.h"
#include "platform/native_text.h"

int main(int argc, char** argv) {
  return agent::app::AgentMain(agent::platform::ProgramArguments(argc, argv), agent::runtime::Timings::Standard());
}
