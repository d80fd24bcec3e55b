#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Text that crosses into or out of the system. Inside the agent every path and every text is
// UTF-8; the system's own form (bytes on Linux, UTF-16 at every Win32 call on Windows) appears
// only inside the platform layer.
namespace agent::platform {

// The path that UTF-8 text names. Every std::filesystem::path made from a string outside the
// platform layer is made here: the path's own narrow-string constructor reads the text in the
// ANSI code page on Windows, not as UTF-8, and misses every file with a character outside it.
std::filesystem::path PathFromUtf8(std::string_view utf8);

// The UTF-8 text of a path. path::string() gives the ANSI code page on Windows, and throws for a
// character that the page cannot hold.
std::string Utf8FromPath(const std::filesystem::path& path);

// The program's arguments in UTF-8, the program path first. On Linux `argv` as it is. On Windows
// the wide command line (GetCommandLineW split by CommandLineToArgvW) with the executable's full
// path (GetModuleFileNameW) in front: `argv` there is the ANSI code page's rendering of the
// command line, which loses every character outside that page.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace agent::platform
