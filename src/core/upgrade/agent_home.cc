#include "core/upgrade/agent_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace agent::core::upgrade {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string DirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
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
  if (program.find('/') != std::string::npos) {
    return IsExecutableFile(program) ? DirOf(program) : ".";
  }
  std::string_view rest = search_path;
  while (true) {
    const auto colon = rest.find(':');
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
  const char* path = std::getenv("PATH");
  HomeSlot() = FindAgentHome(program, path ? path : "");
}

const std::string& AgentHome() { return HomeSlot(); }

std::string AgentTmpHome() { return AgentHome() + "/.tmp"; }

}  // namespace agent::core::upgrade
