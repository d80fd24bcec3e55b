#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace agent::app::check {

struct Options {
  std::string dir;  // empty: the folder of this executable, where the package installs the agent
  bool allow_loopback = false;
  bool collect = false;
  bool plugins = false;
  bool help = false;
};

// The command line: [--allow-loopback] [--collect [--plugins]] [DIR]; nothing when it is wrong
// (the error goes to `err`).
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::ostream& err);

void PrintUsage(std::ostream& out);

// The whole tool: 0 when no check failed (or the collection was made), 1 when one did, 2 for a
// wrong command line.
int CheckMain(int argc, char** argv);

}  // namespace agent::app::check
