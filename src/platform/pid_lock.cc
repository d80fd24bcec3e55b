#include "platform/pid_lock.h"

#include <cerrno>
#include <charconv>

#include "platform/files.h"
#include "platform/host.h"

namespace agent::platform {

std::optional<Pid> ParsePidText(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  Pid pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

Result<PidLockFile> PidLockFile::Create(std::string path) {
  if (!IsAbsolutePath(path)) return std::unexpected(LockError(kLockNotAbsolute));
  return PidLockFile(std::move(path));
}

Result<Pid> PidLockFile::GetOwner() const {
  auto text = ReadWholeFile(path_);
  if (!text) return std::unexpected(text.error());
  auto pid = ParsePidText(*text);
  if (!pid) return std::unexpected(LockError(kLockInvalidPid));
  if (!ProcessAlive(*pid)) return std::unexpected(LockError(kLockDeadOwner, ESRCH));
  return *pid;
}

}  // namespace agent::platform
