#include "app/command_line.h"

namespace agent::app {

Command ParseCommandLine(int argc, const char* const* argv) {
  if (argc != 2) return Command::kRunAgent;
  const std::string_view word = argv[1];
  if (word == "-v" || word == "-version" || word == "--version") return Command::kVersion;
  if (word == "stop") return Command::kStop;
  if (word == "upgrade") return Command::kUpgrade;
  return Command::kUsage;
}

void PrintUsage(std::ostream& out) {
  out << "Usage: agent [OPTION]\n"
         "  -v, --version      print agent version\n"
         "  -h, --help         display this help and exit\n"
         "  stop               send stop signal\n"
         "  upgrade            send upgrade signal\n";
}

}  // namespace agent::app
