#include "vyn/plugins/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "core/config/general_config.h"
#include "core/logs/loggers.h"
#include "platform/child_process.h"
#include "platform/files.h"

namespace agent::vyn::plugins {
namespace {

// About ten years: far beyond any sensible period, far below where time points overflow.
constexpr int64_t kMaxMilliseconds = int64_t{10} * 366 * 24 * 3600 * 1000;

}  // namespace

std::string ProgramPath(const std::string& path, const std::string& work_dir) {
  if (path.empty() || platform::IsAbsolutePath(path) || work_dir.empty()) return path;
  return work_dir + "/" + path;
}

runtime::Duration PluginSeconds(int64_t count, runtime::Duration unit) {
  const int64_t per_second = std::max<int64_t>(1, unit.count());
  const int64_t limit = kMaxMilliseconds / per_second;
  return runtime::Duration(std::clamp(count, -limit, limit) * per_second);
}

int64_t TimeoutSeconds(const config::EachPluginConfig& plugin) {
  int64_t seconds = 0;
  if (__builtin_mul_overflow(plugin.MaxTimeoutProcNum, plugin.Crontime, &seconds)) {
    const bool negative = (plugin.MaxTimeoutProcNum < 0) != (plugin.Crontime < 0);
    seconds = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return seconds;
}

template <typename Kind>
std::optional<typename Kind::Item> RunPlugin(const config::EachPluginConfig& plugin, const RunEnv& env,
                                             std::stop_token stop) {
  auto& log = core::logs::Vyn();
  const KindText& text = Kind::kText;
  const std::string program = ProgramPath(plugin.Path, env.work_dir);
  if (!platform::IsFileExist(program)) {
    log.error(fmt::runtime(text.not_exist), plugin.Path);
    return std::nullopt;
  }
  if (env.work_dir.empty()) {
    log.error("Get current work path error: {}", "the agent's directory is unknown");
  }

  platform::ChildSpec launch;
  launch.argv = {program};
  launch.working_dir = env.work_dir;
  launch.env = {{core::config::kInstanceIdVariable, env.instance_id}};
  launch.capture_stderr = false;
  launch.output_limit = kOutputLimit;
  auto started = env.launcher.Start(launch);
  if (!started) {
    log.error(fmt::runtime(text.start_error), started.error().message);
    return std::nullopt;
  }
  platform::ChildProcess& child = **started;
  const platform::Pid pid = child.pid();
  // Kill may be called while this thread waits; the wait then ends with the plugin's end.
  std::stop_callback on_stop(stop, [&child] { (void)child.Kill(); });

  const int64_t timeout = TimeoutSeconds(plugin);
  // The wait reads the output as it comes; after the plugin's end it reads only a short grace
  // period more, so a process the plugin left behind holding the pipe cannot hold the run.
  auto ended = child.Wait(PluginSeconds(timeout, env.unit));
  if (stop.stop_requested()) {
    child.Wait();
    return std::nullopt;
  }
  if (!ended) {
    log.warn(fmt::runtime(text.timed_out), plugin, timeout, pid);
    if (auto killed = child.Kill(); !killed) {
      log.error(fmt::runtime(text.kill_failed), pid, killed.error().message);
    } else {
      log.info(fmt::runtime(text.killed), pid);
    }
    child.Wait();
    return std::nullopt;
  }

  auto item = Kind::Parse(Output{.text = std::move(ended->stdout_text), .truncated = ended->stdout_truncated}, pid);
  if (!ended->status.Success()) {
    log.error(fmt::runtime(text.finished_with_error), pid, platform::DescribeExit(ended->status));
    return std::nullopt;
  }
  log.info(fmt::runtime(text.finished), pid);
  return item;
}

template std::optional<DefaultKind::Item> RunPlugin<DefaultKind>(const config::EachPluginConfig&, const RunEnv&,
                                                                 std::stop_token);
template std::optional<CustomMonitorKind::Item> RunPlugin<CustomMonitorKind>(const config::EachPluginConfig&,
                                                                             const RunEnv&, std::stop_token);
template std::optional<EventKind::Item> RunPlugin<EventKind>(const config::EachPluginConfig&, const RunEnv&,
                                                             std::stop_token);

}  // namespace agent::vyn::plugins
