#include "core/circuitbreaker/single_instance.h"

#include <filesystem>

#include "core/logs/loggers.h"
#include "core/manager/signals.h"
#include "platform/pid_lock.h"
#include "platform/native_text.h"

namespace agent::core::circuitbreaker {
namespace {

namespace logs = core::logs;

// The name of `pid`'s parent, logging each step; absent (logged) when it cannot be read.
std::optional<std::pair<platform::Pid, std::string>> ParentOf(platform::Pid pid, platform::Processes& processes) {
  const auto parent = processes.Parent(pid);
  if (!parent) {
    logs::Vyn().error("Exec p.Parent() failed and error is:{}", parent.error().message);
    return std::nullopt;
  }
  logs::Vyn().debug("Parent process ID is: {}", *parent);
  const auto name = processes.Name(*parent);
  if (!name) {
    logs::Vyn().error("Exec p.Name()[parent] failed and error is:{}", name.error().message);
    return std::nullopt;
  }
  logs::Vyn().debug("Agent's parent process name is:{}", *name);
  return std::pair{*parent, *name};
}

}  // namespace

bool IsAgentName(std::string_view name) { return name == "agent" || name == "agent.exe"; }

bool IsDaemonName(std::string_view name) { return name == "lumidrift" || name == "lumidrift.exe"; }

std::expected<void, std::string> SingleInstanceCheck(const std::string& working_path,
                                                     platform::Processes& processes) {
  const std::string path = platform::Utf8FromPath(platform::PathFromUtf8(working_path) / kLockFileName);
  const auto lock = platform::PidLockFile::Create(path);
  if (!lock) {
    logs::Vyn().error("Cannot init pid file and error is:{}", lock.error().message);
    return std::unexpected(lock.error().message);
  }
  logs::Vyn().debug("New lockfile({}) successfully or existed", path);

  const auto locked = lock->TryLock();
  if (locked) return {};
  logs::Vyn().warn("Cannot lock, reason is: {}", locked.error().message);
  const auto owner = lock->GetOwner();
  if (!owner) return std::unexpected(locked.error().message);
  logs::Vyn().debug("GetOwner successfully and pid in file is: {}", *owner);
  if (!isCurrentAgentPID(*owner, processes)) return {};
  return std::unexpected(locked.error().message);
}

bool isCurrentAgentPID(platform::Pid pid, platform::Processes& processes) {
  const auto exists = processes.Exists(pid);
  if (!exists) {
    logs::Vyn().error("Exec PidExists({}) failed and error is:{}", pid, exists.error().message);
    return true;
  }
  if (!*exists) {
    logs::Vyn().info("PID({}) in {} does not exist in system, it may be the legacy file from last process", pid,
                     kLockFileName);
    return false;
  }
  const auto name = processes.Name(pid);
  if (!name) {
    logs::Vyn().error("Exec p.Name() failed and error is:{}", name.error().message);
    return true;
  }
  logs::Vyn().debug("Agent process name is:{}", *name);
  if (IsAgentName(*name)) {
    logs::Vyn().info(
        "PID({}) in {} does exist and the name({}) does MATCH the agent name, which indicates the agent process is "
        "running",
        pid, kLockFileName, *name);
    killAgentProcess(pid, processes);
    return true;
  }
  logs::Vyn().info(
      "PID({}) in {} does exist and the name({}) does NOT MATCH the agent name, which indicates the agent process is "
      "running",
      pid, kLockFileName, *name);
  const auto parent = ParentOf(pid, processes);
  if (!parent) return true;
  if (IsDaemonName(parent->second)) {
    logs::Vyn().info("Agent's parent(daemon - {}) process is running", parent->first);
    return true;
  }
  return false;
}

void killAgentProcess(platform::Pid pid, platform::Processes& processes) {
  const auto found = processes.Exists(pid);
  if (!found) {
    logs::Vyn().error("Cannot get process by pid when try to kill agent. {}", found.error().message);
    return;
  }
  if (!*found) {
    logs::Vyn().warn("Get process nil by pid: {}, cannot kill it", pid);
    return;
  }
  logs::Vyn().error("Other agent is running, is a panic scene, kill it. Pid: {}", pid);
  const auto sent = processes.Signal(pid, manager::SigUserStop);
  if (sent) {
    logs::Vyn().info("Send SigUserStop signal success, pid:{}", pid);
    return;
  }
  logs::Vyn().error("Cannot kill running agent. {}, {}", sent.error().message, manager::SignalName(manager::SigUserStop));
  const auto parent = ParentOf(pid, processes);
  if (!parent || !IsDaemonName(parent->second)) return;
  logs::Vyn().info("Agent's parent(daemon - {}) process is running", parent->first);
  if (const auto killed = processes.Kill(pid); !killed) {
    logs::Vyn().warn("Try to kill agent process error:{}", killed.error().message);
  }
}

}  // namespace agent::core::circuitbreaker
