#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace agent::platform {

// Whole content of a file. The error text names the step and the path, e.g.
// "open /etc/x: no such file or directory".
Result<std::string> ReadWholeFile(const std::string& path);

// Writes `data` to `path`, replacing an older file, and leaves the file with exactly the
// permission bits `mode` where the system has such bits (Windows has none).
Result<void> WriteWholeFile(const std::string& path, std::string_view data, unsigned mode);

// A regular file that this process may run.
bool IsExecutableFile(const std::string& path);

// Path syntax of the build's system: the characters that separate directories in a path
// ("/"; "\\" and "/" on Windows), the separator of the directories in the PATH variable
// (':'; ';' on Windows), and whether a path is absolute ("/x"; "C:\x" or "\\server\share").
std::string_view DirectorySeparators();
char SearchPathSeparator();
bool IsAbsolutePath(std::string_view path);

}  // namespace agent::platform
