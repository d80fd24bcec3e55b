#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/circuitbreaker/time_text.h"
#include "core/circuitbreaker/trip_records.h"
#include "core/config/general_config.h"
#include "platform/result.h"
#include "runtime/timings.h"

namespace agent::core::circuitbreaker {

inline constexpr double kDefaultCPU1stPctThreshold = 10;
inline constexpr std::uint64_t kDefaultMemory1stThreshold = 209715200;  // 200 MiB
inline constexpr double kDefaultCPU2ndPctThreshold = 30;
inline constexpr std::uint64_t kDefaultMemory2ndThreshold = 734003200;  // 700 MiB
// First-stage findings that end the agent: the one that meets this many minus one in the list.
inline constexpr std::size_t kFirstStageTrips = 3;
inline constexpr std::uint64_t kTripType1st = 0;
inline constexpr std::uint64_t kTripType2nd = 1;
inline constexpr int kFuseExitCode = -1;

struct Thresholds {
  double cpu = 0;           // percent of one CPU
  std::uint64_t memory = 0;  // bytes
};

// The thresholds of a stage: the configured value wherever it is not zero (negative included),
// else the default; all defaults without a configuration.
Thresholds get1stThreshold(const config::GeneralConfig* config);
Thresholds get2ndThreshold(const config::GeneralConfig* config);

// An instant as the fuse sees it: the steady reading orders findings, the wall reading is
// only written into log lines.
struct Instant {
  runtime::MonotonicTime steady;
  WallTime wall;
};

// One first-stage finding.
struct State {
  double CPUPct = 0;
  std::uint64_t Memory = 0;
  Instant Time;
};

// "{CPUPct: 12.000000, Memory: 1024, Time: 2026-12-14 17:15:00.1234 +0800 CST m=+5.000000000}"
std::string StateText(const State& state);

struct FuseDeps {
  // The general configuration in force, or null.
  std::function<std::shared_ptr<const config::GeneralConfig>()> config;
  // The agent's own CPU percent since the previous reading (0 at the first) and resident bytes.
  std::function<platform::Result<double>()> cpu_percent;
  std::function<platform::Result<std::uint64_t>()> memory;
  const TripRecordFile& records;
  // Ends the process with this status; never returns in the agent.
  std::function<void(int)> exit;
  runtime::Clock& clock;
  runtime::FuseTimings timings;
};

// The resource fuse: compares the agent's own CPU and memory with two threshold pairs once a
// period. The second stage ends the agent at once; the first stage on a finding that comes
// within the first-stage window of two earlier ones. Every end appends a trip record and exits
// with -1.
class CircuitBreaker {
 public:
  explicit CircuitBreaker(FuseDeps deps);

  // The ticker task: the first check `first_check` after the call, then one per period, until
  // a stop is requested (production never asks).
  void Start(std::stop_token stop);

  // One check. Checks never overlap: the state list and the CPU baseline belong to one check
  // at a time.
  // checkTheFuse (also its task name in error reports), exec1stTrip, exec2ndTrip, programExit and
  // delOutdatedState keep the names the design documents give them.
  void checkTheFuse();

  // The first-stage findings now listed, oldest first.
  std::vector<State> StateList() const;

 private:
  void exec1stTrip(double cpuPct, std::uint64_t memory);
  void exec2ndTrip(double cpuPct, std::uint64_t memory, std::uint64_t tripType);
  void programExit();
  void delOutdatedState(const Instant& dueTime);

  FuseDeps deps_;
  mutable std::mutex mutex_;  // held for a whole check
  std::vector<State> states_;  // guarded by mutex_; never more than kFirstStageTrips - 1
};

}  // namespace agent::core::circuitbreaker
