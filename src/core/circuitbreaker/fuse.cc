#include "core/circuitbreaker/fuse.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/logs/loggers.h"
#include "runtime/task.h"
#include "runtime/ticker.h"

namespace agent::core::circuitbreaker {
namespace {

namespace logs = core::logs;

std::string InstantText(const Instant& t) {
  const double mono = std::chrono::duration<double>(t.steady.time_since_epoch()).count();
  return fmt::format("{} m={:+.9f}", LocalTimeText(t.wall), mono);
}

// One stage's thresholds; `stage` names the fields in the log lines ("1st" or "2nd").
Thresholds ReadThresholds(const config::GeneralConfig* config, double config_cpu, std::uint64_t config_memory,
                          Thresholds defaults, std::string_view stage) {
  Thresholds t;
  if (config != nullptr && config_cpu != 0) {
    t.cpu = config_cpu;
    logs::Vyn().info("CPU{}PctThreshold is set to user defined value({:f})", stage, t.cpu);
  } else {
    t.cpu = defaults.cpu;
    logs::Vyn().debug("CPU{}PctThreshold is set to default value({:f})", stage, t.cpu);
  }
  if (config != nullptr && config_memory != 0) {
    t.memory = config_memory;
    logs::Vyn().info("Memory{}Threshold is set to user defined value({})", stage, t.memory);
  } else {
    t.memory = defaults.memory;
    logs::Vyn().debug("Memory{}Threshold is set to default value({})", stage, t.memory);
  }
  return t;
}

bool Reaches(double cpu, std::uint64_t memory, const Thresholds& t) { return cpu >= t.cpu || memory >= t.memory; }

}  // namespace

Thresholds get1stThreshold(const config::GeneralConfig* config) {
  return ReadThresholds(config, config ? config->CPU1stPctThreshold : 0, config ? config->Memory1stThreshold : 0,
                        {kDefaultCPU1stPctThreshold, kDefaultMemory1stThreshold}, "1st");
}

Thresholds get2ndThreshold(const config::GeneralConfig* config) {
  return ReadThresholds(config, config ? config->CPU2ndPctThreshold : 0, config ? config->Memory2ndThreshold : 0,
                        {kDefaultCPU2ndPctThreshold, kDefaultMemory2ndThreshold}, "2nd");
}

std::string StateText(const State& s) {
  return fmt::format("{{CPUPct: {:f}, Memory: {}, Time: {}}}", s.CPUPct, s.Memory, InstantText(s.Time));
}

CircuitBreaker::CircuitBreaker(FuseDeps deps) : deps_(std::move(deps)) {}

void CircuitBreaker::Start(std::stop_token stop) {
  runtime::Ticker ticker(deps_.clock, deps_.timings.first_check, deps_.timings.period);
  while (ticker.Wait(stop)) {
    logs::Vyn().info("Circuit breaker checks fuse starts");
    // Run on the ticker task, so checks cannot overlap; a late check only drops ticks.
    runtime::RunGuarded("checkTheFuse", [this] { checkTheFuse(); });
  }
}

std::vector<State> CircuitBreaker::StateList() const {
  std::lock_guard lock(mutex_);
  return states_;
}

void CircuitBreaker::checkTheFuse() {
  std::lock_guard lock(mutex_);
  const auto cpu = deps_.cpu_percent();
  if (!cpu) {
    logs::Vyn().error("Get CPU percent failed and error is: {}", cpu.error().message);
    logs::Vyn().error("Get CPU pct failed, checkTheFuse return");
    return;
  }
  logs::Vyn().debug("Get CPU percent successfully and CPU percent is: {:f}", *cpu);
  const auto memory = deps_.memory();
  if (!memory) {
    logs::Vyn().error("Get memory info failed and error is: {}", memory.error().message);
    logs::Vyn().error("Get memory failed, checkTheFuse return");
    return;
  }
  logs::Vyn().debug("Get memory info successfully and memory info is: {{rss: {}}}", *memory);

  const auto config = deps_.config ? deps_.config() : nullptr;
  const Thresholds second = get2ndThreshold(config.get());
  if (Reaches(*cpu, *memory, second)) {
    logs::Vyn().warn("Trip(2nd) occurs, cpu percent: {:f}(threshold: {:f}), memory: {}(threshold: {})", *cpu,
                     second.cpu, *memory, second.memory);
    exec2ndTrip(*cpu, *memory, kTripType2nd);
    return;
  }
  const Thresholds first = get1stThreshold(config.get());
  if (Reaches(*cpu, *memory, first)) {
    logs::Vyn().warn("Trip(1st) occurs, cpu percent: {:f}(threshold: {:f}), memory: {}(threshold: {})", *cpu,
                     first.cpu, *memory, first.memory);
    exec1stTrip(*cpu, *memory);
    return;
  }
  logs::Vyn().info(
      "The fuse is ok, cpu percent: {:f}(threshold1: {:f}, threshold2: {:f}), memory: {}(threshold1: {}, "
      "threshold2: {})",
      *cpu, first.cpu, second.cpu, *memory, first.memory, second.memory);
}

void CircuitBreaker::exec1stTrip(double cpuPct, std::uint64_t memory) {
  // Findings count together only within the window of this one: an old pair left in the list
  // through quiet checks must not make a lone late finding the third.
  const Instant now{deps_.clock.Now(), deps_.clock.WallNow()};
  Instant due = now;
  due.steady -= deps_.timings.first_stage_window;
  due.wall -= deps_.timings.first_stage_window;
  delOutdatedState(due);
  if (states_.size() >= kFirstStageTrips - 1) {
    logs::Vyn().warn("Trip(1st) has occurred for {} times, prepare for exit", kFirstStageTrips);
    deps_.records.appendFile(cpuPct, memory, kTripType1st);
    programExit();
    return;
  }
  states_.push_back(State{cpuPct, memory, now});
  logs::Vyn().debug("Trip(1st) add State({}) and len is:{}", StateText(states_.back()), states_.size());
}

void CircuitBreaker::exec2ndTrip(double cpuPct, std::uint64_t memory, std::uint64_t tripType) {
  deps_.records.appendFile(cpuPct, memory, tripType);
  programExit();
}

void CircuitBreaker::programExit() {
  logs::Vyn().warn("Agent will exit due to fuse protection");
  logs::Vyn().flush();
  deps_.exit(kFuseExitCode);
}

void CircuitBreaker::delOutdatedState(const Instant& dueTime) {
  std::erase_if(states_, [&](const State& s) {
    if (s.Time.steady >= dueTime.steady) return false;
    logs::Vyn().debug("Delete state({}) and dutTime is:{}", StateText(s), InstantText(dueTime));
    return true;
  });
}

}  // namespace agent::core::circuitbreaker
