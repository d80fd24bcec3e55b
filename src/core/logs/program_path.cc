#include "core/logs/program_path.h"

#include "core/logs/loggers.h"
#include "platform/files.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace agent::core::logs {
namespace {

std::mutex& ProgramPathMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& ProgramPath() {
  static std::string path;
  return path;
}

// Directory part of a path: everything up to the last separator, cleaned; "." when there is no
// separator. Separators other than the slash (the backslash on Windows) count as slashes.
std::string DirectoryOf(std::string_view native_path) {
  std::string path(native_path);
  for (char& c : path) {
    if (c != '/' && platform::DirectorySeparators().find(c) != std::string_view::npos) c = '/';
  }
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const auto part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }                         // ".." at the root stays at the root
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string AbsoluteProgramDirectory(std::string_view program_path, std::string_view working_dir) {
  std::string dir = DirectoryOf(program_path);
  if (!platform::IsAbsolutePath(dir)) dir = CleanPath(std::string(working_dir) + "/" + dir);
  std::replace(dir.begin(), dir.end(), '\\', '/');
  return dir;
}

void SetProgramPath(std::string argv0) {
  std::lock_guard lock(ProgramPathMutex());
  ProgramPath() = std::move(argv0);
}

std::string GetCurrentDirectory() {
  std::string program_path;
  {
    std::lock_guard lock(ProgramPathMutex());
    program_path = ProgramPath();
  }
  std::string working_dir;
  if (!platform::IsAbsolutePath(program_path)) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
      Common().error("getwd: {}", ec.message());
      return "";
    }
    working_dir = cwd.string();
  }
  return AbsoluteProgramDirectory(program_path, working_dir);
}

}  // namespace agent::core::logs
