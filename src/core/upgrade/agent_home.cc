#include "core/upgrade/agent_home.h"

#include <string_view>

#include "core/logs/loggers.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace agent::core::upgrade {
namespace {

using platform::IsExecutableFile;

std::string DirOf(const std::string& path) {
  const auto slash = path.find_last_of(platform::DirectorySeparators());
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string& HomeSlot() {
  static std::string home = ".";
  return home;
}

}  // namespace

std::string FindAgentHome(const std::string& program, const std::string& search_path) {
  if (program.empty()) return ".";
  if (program.find_first_of(platform::DirectorySeparators()) != std::string::npos) {
    return IsExecutableFile(program) ? DirOf(program) : ".";
  }
  std::string_view rest = search_path;
  while (true) {
    const auto colon = rest.find(platform::SearchPathSeparator());
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (IsExecutableFile(candidate)) return DirOf(candidate);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return ".";
}

void InitAgentHome(const std::string& program) {
  HomeSlot() = FindAgentHome(program, platform::GetEnv("PATH").value_or(""));
}

const std::string& AgentHome() { return HomeSlot(); }

std::string AgentTmpHome() { return AgentHome() + "/.tmp"; }

std::expected<void, std::string> CreateDir(const std::string& dir) {
  if (const auto exists = platform::PathExists(dir); exists && *exists) return {};
  if (auto made = platform::CreateFolder(dir); !made) {
    logs::Vyn().warn("Create agent tmp dir failed, err:{}", made.error().message);
    return std::unexpected(made.error().message);
  }
  return {};
}

}  // namespace agent::core::upgrade
