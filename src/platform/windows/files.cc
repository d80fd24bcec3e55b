#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <cctype>

#include "platform/windows/text.h"

namespace agent::platform {
namespace {

using windows::Handle;

Error FileError(std::string_view step, const std::string& path, DWORD code = ::GetLastError()) {
  return windows::LastError(std::string(step) + " " + path, code);
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  Handle file(::CreateFileW(windows::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(FileError("open", path));
  std::string content;
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return std::unexpected(FileError("read", path));
    if (n == 0) break;
    content.append(buffer, n);
  }
  return content;
}

// Windows has no permission bits: the file gets the ACL that its folder hands down.
Result<void> WriteWholeFile(const std::string& path, std::string_view data, unsigned /*mode*/) {
  Handle file(::CreateFileW(windows::Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(FileError("open", path));
  while (!data.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(file.get(), data.data(), chunk, &n, nullptr)) return std::unexpected(FileError("write", path));
    data.remove_prefix(n);
  }
  if (!::CloseHandle(file.Release())) return std::unexpected(FileError("close", path));
  return {};
}

bool IsExecutableFile(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(windows::Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string_view DirectorySeparators() { return "\\/"; }

char SearchPathSeparator() { return ';'; }

bool IsAbsolutePath(std::string_view path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;  // \\server\share
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && separator(path[2]);
}

}  // namespace agent::platform
