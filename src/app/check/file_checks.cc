#include "app/check/file_checks.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/circuitbreaker/single_instance.h"
#include "core/circuitbreaker/time_text.h"
#include "core/circuitbreaker/trip_records.h"
#include "platform/file_facts.h"
#include "platform/files.h"
#include "platform/pid_lock.h"
#include "platform/processes.h"
#include "platform/native_text.h"
#include "platform/volumes.h"
#include "runtime/timings.h"

namespace agent::app::check {
namespace {

using platform::FileFacts;

std::string Mode(const FileFacts& facts) { return facts.owner.empty() ? std::string() : fmt::format(", mode {:04o}, owner {}", facts.mode, facts.owner); }

std::string Parent(const std::string& path) {
  const std::u8string parent = platform::PathFromUtf8(path).parent_path().generic_u8string();
  return std::string(parent.begin(), parent.end());
}

void CheckFolder(const std::string& dir, Report& report) {
  const auto facts = platform::ReadFileFacts(dir);
  if (!facts || !facts->directory) {
    report.Fail("folder", dir + " is no folder: name the agent's folder (where its executable and conf.json are)");
    return;
  }
  if (platform::WritableByOthers(facts->mode)) {
    report.Fail("folder", fmt::format("{} is writable by other users{}: they could replace what root runs; chmod "
                                      "go-w",
                                      dir, Mode(*facts)));
    return;
  }
  std::string agent;
  for (const char* name : {"agent", "agent.exe", "agent-fast", "agent-fast.exe"}) {
    if (platform::IsExecutableFile(dir + "/" + name)) {
      agent = name;
      break;
    }
  }
  if (agent.empty()) {
    report.Warn("folder", dir + " holds no agent executable: is this the agent's folder?");
    return;
  }
  const auto exe = platform::ReadFileFacts(dir + "/" + agent);
  if (exe && platform::WritableByOthers(exe->mode)) {
    report.Fail("folder", fmt::format("{} is writable by other users{}: chmod go-w", agent, Mode(*exe)));
    return;
  }
  report.Ok("folder", fmt::format("{} with {}{}", dir, agent, Mode(*facts)));
}

void CheckTmp(const std::string& dir, runtime::Threads& threads, Report& report) {
  const std::string tmp = dir + "/.tmp";
  const auto facts = platform::ReadFileFacts(tmp);
  std::string space_path = tmp;
  if (!facts) {
    report.Ok(".tmp", "not there yet: the agent makes it at start");
    space_path = dir;
  } else if (!facts->directory) {
    report.Fail(".tmp", tmp + " is no folder: offered packages cannot be downloaded; remove it");
  } else if (facts->read_only_fs) {
    report.Fail(".tmp", tmp + " is on a read-only file system: offered packages cannot be downloaded");
  } else if (!facts->writable || (!facts->owner.empty() && (facts->mode & 0200) == 0)) {
    report.Fail(".tmp", fmt::format("{} is read-only{}: offered packages cannot be downloaded; chmod u+w", tmp,
                                    Mode(*facts)));
  } else if (platform::WritableByOthers(facts->mode)) {
    report.Fail(".tmp", fmt::format("{} is writable by other users{}: they could plant a package; chmod go-w", tmp,
                                    Mode(*facts)));
  } else {
    report.Ok(".tmp", "writable by the agent" + Mode(*facts));
  }
  auto volumes = platform::NewVolumes(threads);
  if (const auto usage = volumes->Usage(space_path)) {
    const auto mib = usage->free >> 20;
    if (usage->free < kLargestPackage) {
      report.Warn("free space", fmt::format("{} MiB free for .tmp: a package of up to {} MiB cannot be downloaded",
                                            mib, kLargestPackage >> 20));
    } else {
      report.Ok("free space", fmt::format("{} MiB free for .tmp", mib));
    }
  } else {
    report.Warn("free space", "cannot be read: " + usage.error().message);
  }
}

void CheckLogFiles(const std::vector<std::string>& files, Report& report) {
  std::vector<std::string> folders_told;
  for (const auto& file : files) {
    const std::string folder = Parent(file);
    const bool told = std::find(folders_told.begin(), folders_told.end(), folder) != folders_told.end();
    folders_told.push_back(folder);
    const auto dir = platform::ReadFileFacts(folder);
    if (!dir) {
      if (!told) report.Ok("logs", folder + " not there yet: the agent makes it at start");
      continue;
    }
    if (!dir->directory || dir->read_only_fs || !dir->writable) {
      if (!told) report.Fail("logs", folder + " cannot take the agent's log files: the agent runs without them");
      continue;
    }
    const auto facts = platform::ReadFileFacts(file);
    if (!facts) {
      report.Ok("logs", file + " not there yet");
      continue;
    }
    if (!facts->owner.empty() && ((facts->mode & 0007) != 0 || (dir->mode & 0007) != 0)) {
      report.Warn("logs", fmt::format("{} is open to other users (file {:04o}, folder {:04o}): the logs name every "
                                      "task's command line; chmod o-rwx",
                                      file, facts->mode, dir->mode));
    } else if (!facts->writable) {
      report.Fail("logs", file + " is not writable: the agent's lines there are lost");
    } else {
      report.Ok("logs", file + Mode(*facts));
    }
  }
}

void CheckLock(const AgentFolder& folder, runtime::Threads& threads, Report& report) {
  const std::string path = folder.native_dir + "/" + core::circuitbreaker::kLockFileName;
  const auto facts = platform::ReadFileFacts(path);
  if (!facts) {
    report.Ok("lock file", "none: no agent has run from this folder");
    return;
  }
  if (platform::WritableByOthers(facts->mode)) {
    report.Warn("lock file", fmt::format("{} is writable by other users{}: chmod go-w", path, Mode(*facts)));
  }
  auto lock = platform::PidLockFile::Create(path);
  auto owner = lock ? lock->GetOwner() : platform::Result<platform::Pid>(std::unexpected(lock.error()));
  if (!owner) {
    report.Ok("lock file", "no agent runs (" + owner.error().message + "); the next start takes the lock over");
    return;
  }
  auto processes = platform::NewProcesses(threads);
  const auto name = processes->Name(*owner);
  const std::string shown = name ? *name : std::string("(name unreadable)");
  if (name && (core::circuitbreaker::IsAgentName(*name) || name->starts_with("agent-fast"))) {
    report.Ok("agent", fmt::format("running, pid {} ({})", *owner, shown));
  } else {
    report.Warn("agent", fmt::format("the lock names pid {}, a live process named {}: not an agent; the next start "
                                     "goes on beside it unless its parent is the daemon",
                                     *owner, shown));
  }
}

void CheckFuseRecords(const AgentFolder& folder, runtime::Clock& clock, runtime::Files& files, AgentLog& log,
                      Report& report) {
  namespace cb = core::circuitbreaker;
  const auto timings = runtime::Timings::Standard().fuse;
  const cb::TripRecordFile records(cb::RecordFilePath(folder.native_dir), clock, files, timings);
  const auto facts = platform::ReadFileFacts(records.Path());
  if (!facts) {
    report.Ok("fuse", "no fuse end recorded");
    return;
  }
  if (platform::WritableByOthers(facts->mode)) {
    report.Warn("fuse", fmt::format("{} is writable by other users{}: they could make the next start wait; chmod "
                                    "go-w",
                                    records.Path(), Mode(*facts)));
  }
  const auto list = records.readFile();
  const bool backs_off = records.IsSleepNeeded();
  (void)log.TakeProblems();
  const auto now = clock.WallNow();
  std::size_t recent = 0;
  std::string last;
  for (const auto& record : list) {
    const auto when = cb::ParseTimeText(record.Time);
    if (when && now - *when <= std::chrono::hours(24)) {
      ++recent;
      last = fmt::format("{} ({} stage, cpu {} %, memory {} bytes)", record.Time,
                         record.TripType == 1 ? "second" : "first", record.CPUPercent, record.Memory);
    }
  }
  if (backs_off) {
    report.Warn("fuse", fmt::format("{} fuse ends within the last {} minutes: the next start deletes the record "
                                    "file and waits {} minutes; last: {}",
                                    cb::SleepCheckCount, timings.trip_window.count() / 60000,
                                    timings.backoff_sleep.count() / 60000, last));
  } else if (recent > 0) {
    report.Warn("fuse", fmt::format("{} fuse ends in the last 24 hours (the fuse ended the agent for its CPU or "
                                    "memory use); last: {}; the next start does not back off",
                                    recent, last));
  } else {
    report.Ok("fuse", "no fuse end in the last 24 hours; the next start does not back off");
  }
}

}  // namespace

void CheckFiles(const AgentFolder& folder, const LoadedConfig& loaded, runtime::Clock& clock, runtime::Threads& threads,
                runtime::Files& files,
                AgentLog& log, Report& report) {
  CheckFolder(folder.dir, report);
  CheckTmp(folder.dir, threads, report);
  CheckLogFiles(loaded.log_files, report);
  CheckLock(folder, threads, report);
  CheckFuseRecords(folder, clock, files, log, report);
}

void CheckPluginPrograms(const AgentFolder& folder, const LoadedConfig& loaded, Report& report) {
  if (!loaded.plugins || !loaded.vyn || !loaded.vyn->EnablePlugin) return;
  for (const auto& plugin : loaded.plugins->Plugins) {
    if (vyn::config::KindOf(plugin.Type) == vyn::config::PluginKind::kIgnored) continue;
    const std::string subject = "plugin " + plugin.Path;
    // A relative path is taken from the agent's folder, where plugins run.
    const std::string path = platform::IsAbsolutePath(plugin.Path) ? plugin.Path : folder.dir + "/" + plugin.Path;
    const auto facts = platform::ReadFileFacts(path);
    if (!facts) {
      report.Fail(subject, path + " does not exist: every run logs \"Plugin not exist\"");
      continue;
    }
    if (!platform::IsExecutableFile(path)) {
      report.Fail(subject, path + " is not an executable file: every run fails to start; chmod +x");
      continue;
    }
    const auto dir = platform::ReadFileFacts(Parent(path));
    if (platform::WritableByOthers(facts->mode) || (dir && platform::WritableByOthers(dir->mode))) {
      report.Fail(subject, fmt::format("{} or its folder is writable by other users{}: they could change what "
                                       "root runs; chmod go-w",
                                       path, Mode(*facts)));
      continue;
    }
    report.Ok(subject, "executable" + Mode(*facts));
  }
}

}  // namespace agent::app::check
