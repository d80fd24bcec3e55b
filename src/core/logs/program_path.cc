#include "core/logs/program_path.h"

#include "core/logs/loggers.h"
#include "platform/files.h"
#include "platform/native_text.h"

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

// `path` with the system's separators written as slashes.
std::string Slashed(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (platform::DirectorySeparators().find(c) != std::string_view::npos) c = '/';
  }
  return out;
}

// A slashed path cleaned behind its volume name, which stays as it is.
std::string CleanBehindVolume(const std::string& path) {
  const std::size_t volume = platform::VolumeNameLength(path);
  return path.substr(0, volume) + CleanPath(std::string_view(path).substr(volume));
}

// Directory part of a slashed path: everything up to the last separator, cleaned; "." (behind
// the volume name) when there is no separator.
std::string DirectoryOf(const std::string& path) {
  const std::size_t volume = platform::VolumeNameLength(path);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash < volume) return path.substr(0, volume) + ".";
  return CleanBehindVolume(path.substr(0, slash + 1));
}

// The working directory; empty (logged) when it cannot be read.
std::string WorkingDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    Common().error("getwd: {}", ec.message());
    return "";
  }
  return platform::Utf8FromPath(cwd);
}

std::string ProgramDirectory() {
  std::string program_path;
  {
    std::lock_guard lock(ProgramPathMutex());
    program_path = ProgramPath();
  }
  std::string working_dir;
  if (!platform::IsAbsolutePath(program_path)) {
    working_dir = WorkingDirectory();
    if (working_dir.empty()) return "";
  }
  return NativeProgramDirectory(program_path, working_dir);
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

std::string NativeProgramDirectory(std::string_view program_path, std::string_view working_dir) {
  std::string dir = DirectoryOf(Slashed(program_path));
  if (!platform::IsAbsolutePath(dir)) dir = CleanBehindVolume(Slashed(working_dir) + "/" + dir);
  const char native = platform::DirectorySeparators().front();
  std::replace(dir.begin(), dir.end(), '/', native);
  return dir;
}

std::string AbsoluteProgramDirectory(std::string_view program_path, std::string_view working_dir) {
  std::string dir = NativeProgramDirectory(program_path, working_dir);
  std::replace(dir.begin(), dir.end(), '\\', '/');
  return dir;
}

void SetProgramPath(std::string argv0) {
  std::lock_guard lock(ProgramPathMutex());
  ProgramPath() = std::move(argv0);
}

std::string GetCurrentDirectory() {
  std::string dir = ProgramDirectory();
  std::replace(dir.begin(), dir.end(), '\\', '/');
  return dir;
}

std::string GetNativeCurrentDirectory() { return ProgramDirectory(); }

}  // namespace agent::core::logs
