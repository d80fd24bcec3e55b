#include "platform/native_text.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/host.h"
#include "platform/windows/text.h"

namespace agent::platform {

std::filesystem::path PathFromUtf8(std::string_view utf8) { return std::filesystem::path(windows::Wide(utf8)); }

std::string Utf8FromPath(const std::filesystem::path& path) { return windows::Narrow(path.native()); }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> args;
  int count = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) args.push_back(windows::Narrow(wide[i]));
    ::LocalFree(wide);
  } else {
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  }
  // The command line names the program as it was typed (possibly found through PATH, or not
  // named at all); the module path is where it really is.
  if (auto path = ExecutablePath()) {
    if (args.empty()) {
      args.push_back(*path);
    } else {
      args.front() = *path;
    }
  }
  return args;
}

}  // namespace agent::platform
