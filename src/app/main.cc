#include "app/agent_main.h"

int main(int argc, char** argv) {
  return agent::app::AgentMain(argc, argv, agent::runtime::Timings::Standard());
}
