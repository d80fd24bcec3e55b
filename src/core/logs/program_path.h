#pragma once

#include <string>
#include <string_view>

namespace agent::core::logs {

// Remembers the program path the process was started with (argv[0]). Called first thing in
// main, before any other thread exists.
void SetProgramPath(std::string argv0);

// The absolute directory of the program path, with every backslash turned into a forward slash;
// the base of every configuration file and of relative log file names. When the working
// directory is needed but cannot be read, the error goes to the common logger at error level and
// the result is empty.
std::string GetCurrentDirectory();

// The pure part of GetCurrentDirectory: the directory of `program_path`, made absolute against
// `working_dir` and cleaned lexically ("." and ".." resolved, repeated slashes collapsed, no
// trailing slash except for the root). Backslashes are replaced after cleaning.
std::string AbsoluteProgramDirectory(std::string_view program_path, std::string_view working_dir);

// Lexical clean-up of a slash-separated path: the shortest equivalent path by purely lexical
// processing. An empty path becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace agent::core::logs
