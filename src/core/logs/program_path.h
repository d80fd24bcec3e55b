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

// The same directory in the system's own form: its native separators (backslashes on Windows)
// and every other character as it is. The base of the lock and record files.
std::string GetNativeCurrentDirectory();

// The pure part of GetNativeCurrentDirectory: the directory of `program_path`, made absolute
// against `working_dir` and cleaned lexically ("." and ".." resolved, repeated separators
// collapsed, no trailing separator except for the root); a volume name ("C:", "\\server\share"
// on Windows) stays in front of the cleaned part.
std::string NativeProgramDirectory(std::string_view program_path, std::string_view working_dir);

// The pure part of GetCurrentDirectory: NativeProgramDirectory with every backslash replaced
// by a forward slash.
std::string AbsoluteProgramDirectory(std::string_view program_path, std::string_view working_dir);

// Lexical clean-up of a slash-separated path: the shortest equivalent path by purely lexical
// processing. An empty path becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace agent::core::logs
