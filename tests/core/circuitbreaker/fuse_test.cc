#include "core/circuitbreaker/fuse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/task.h"
#include "support/fake_endpoint.h"
#include "support/log_capture.h"
#include "support/simulated_clock.h"
#include "support/temp_dir.h"

namespace agent::core::circuitbreaker {
namespace {

using namespace std::chrono;
using agent::testing::LogCapture;
using agent::testing::TempDir;
using config::GeneralConfig;
using spdlog::level::level_enum;

const WallTime kWallStart = sys_days(year(2026) / 12 / 14) + hours(9);

// A fuse over scripted readings and a clock the test moves; the exit only records its status.
struct FuseRig {
  agent::testing::SimulatedClock clock{kWallStart};
  const runtime::MonotonicTime start = clock.Now();
  TempDir dir{"fuse"};
  runtime::SystemFiles files;
  TripRecordFile records{RecordFilePath(dir.Path()), clock, files, runtime::FuseTimings{}};
  std::shared_ptr<const GeneralConfig> config;  // null: no configuration loaded
  platform::Result<double> cpu = 0.0;
  platform::Result<std::uint64_t> memory = std::uint64_t{0};
  std::vector<int> exits;
  CircuitBreaker fuse{FuseDeps{.config = [this] { return config; },
                               .cpu_percent = [this] { return cpu; },
                               .memory = [this] { return memory; },
                               .records = records,
                               .exit = [this](int code) { exits.push_back(code); },
                               .clock = clock,
                               .timings = runtime::FuseTimings{}}};

  // Moves the clock to `at` after the start (never back).
  void MoveTo(seconds at) {
    ASSERT_GE(start + at, clock.Now());
    clock.Advance(start + at - clock.Now());
  }

  void CheckAt(seconds at, double cpu_pct, std::uint64_t bytes) {
    MoveTo(at);
    cpu = cpu_pct;
    memory = bytes;
    fuse.checkTheFuse();
  }
  std::vector<Record> Trips() const { return records.readFile(); }
};

std::shared_ptr<const GeneralConfig> Configured(double cpu1, std::uint64_t mem1, double cpu2, std::uint64_t mem2) {
  auto c = std::make_shared<GeneralConfig>();
  c->CPU1stPctThreshold = cpu1;
  c->Memory1stThreshold = mem1;
  c->CPU2ndPctThreshold = cpu2;
  c->Memory2ndThreshold = mem2;
  return c;
}

enum class Verdict { kOk, kFirst, kSecond };

TEST(Fuse, ThresholdsAtOrAboveDefaultsForZeroAndNegatives) {
  const auto zeros = Configured(0, 0, 0, 0);
  const auto custom = Configured(50, 1000, 80, 2000);
  const auto inverted = Configured(50, 0, 20, 0);  // first stage above the second
  const auto negative1 = Configured(-1, 0, 0, 0);
  const auto negative2 = Configured(0, 0, -5, 0);
  const struct {
    const char* name;
    std::shared_ptr<const GeneralConfig> config;
    double cpu;
    std::uint64_t memory;
    Verdict verdict;
  } cases[] = {
      {"defaults, below both", nullptr, 9.99, 209715199, Verdict::kOk},
      {"defaults, cpu at the first", nullptr, 10, 0, Verdict::kFirst},
      {"defaults, memory at the first", nullptr, 0, 209715200, Verdict::kFirst},
      {"defaults, cpu at the second", nullptr, 30, 0, Verdict::kSecond},
      {"defaults, cpu 35", nullptr, 35, 0, Verdict::kSecond},
      {"defaults, memory at the second", nullptr, 0, 734003200, Verdict::kSecond},
      {"zeros select defaults", zeros, 9.99, 209715200, Verdict::kFirst},
      {"zeros select defaults, second", zeros, 30, 0, Verdict::kSecond},
      {"custom, below", custom, 49.9, 999, Verdict::kOk},
      {"custom, memory at the first", custom, 0, 1000, Verdict::kFirst},
      {"custom, memory at the second", custom, 0, 2000, Verdict::kSecond},
      {"custom, cpu at the second", custom, 80, 0, Verdict::kSecond},
      {"custom, a default cpu no longer trips", custom, 35, 0, Verdict::kOk},
      {"inverted, second tested first", inverted, 25, 0, Verdict::kSecond},
      {"inverted, below both", inverted, 15, 0, Verdict::kOk},
      {"negative first cpu trips every check", negative1, 0, 0, Verdict::kFirst},
      {"negative second cpu trips every check", negative2, 0, 0, Verdict::kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FuseRig rig;
    rig.config = c.config;
    rig.CheckAt(seconds(60), c.cpu, c.memory);
    switch (c.verdict) {
      case Verdict::kOk:
        EXPECT_TRUE(rig.exits.empty());
        EXPECT_TRUE(rig.fuse.StateList().empty());
        EXPECT_TRUE(logs.Contains(level_enum::info, "The fuse is ok, cpu percent: ")) << logs.Dump();
        break;
      case Verdict::kFirst:
        EXPECT_TRUE(rig.exits.empty());
        ASSERT_EQ(rig.fuse.StateList().size(), 1u);
        EXPECT_EQ(rig.fuse.StateList()[0].Memory, c.memory);
        EXPECT_TRUE(logs.Contains(level_enum::warn, "Trip(1st) occurs, cpu percent: ")) << logs.Dump();
        EXPECT_FALSE(std::filesystem::exists(rig.records.Path()));
        break;
      case Verdict::kSecond: {
        EXPECT_EQ(rig.exits, std::vector<int>{-1});
        EXPECT_TRUE(rig.fuse.StateList().empty());
        EXPECT_TRUE(logs.Contains(level_enum::warn, "Trip(2nd) occurs, cpu percent: ")) << logs.Dump();
        EXPECT_TRUE(logs.Contains(level_enum::warn, "Agent will exit due to fuse protection"));
        // The second stage decides alone: the first-stage thresholds are not read.
        EXPECT_FALSE(logs.Contains("1stPctThreshold")) << logs.Dump();
        const auto trips = rig.Trips();
        ASSERT_EQ(trips.size(), 1u);
        EXPECT_EQ(trips[0].TripType, 1u);
        EXPECT_EQ(trips[0].CPUPercent, c.cpu);
        EXPECT_EQ(trips[0].Memory, c.memory);
        break;
      }
    }
  }
}

TEST(Fuse, ThresholdLogLines) {
  LogCapture logs;
  FuseRig rig;
  rig.config = Configured(50, 0, 0, 2000);
  rig.CheckAt(seconds(60), 1, 1);
  EXPECT_TRUE(logs.Contains(level_enum::info, "CPU1stPctThreshold is set to user defined value(50.000000)"));
  EXPECT_TRUE(logs.Contains(level_enum::debug, "Memory1stThreshold is set to default value(209715200)"));
  EXPECT_TRUE(logs.Contains(level_enum::debug, "CPU2ndPctThreshold is set to default value(30.000000)"));
  EXPECT_TRUE(logs.Contains(level_enum::info, "Memory2ndThreshold is set to user defined value(2000)"));
  EXPECT_TRUE(logs.Contains(level_enum::info,
                            "The fuse is ok, cpu percent: 1.000000(threshold1: 50.000000, threshold2: 30.000000), "
                            "memory: 1(threshold1: 209715200, threshold2: 2000)"))
      << logs.Dump();
}

// First-stage findings (F) and quiet checks (q) at the given seconds. A finding first drops the
// listed states that lie more than the window before it, then counts: the one that meets two
// states still listed ends the agent. So only three findings within 131 s of each other end it,
// however long ago an earlier pair was.
TEST(Fuse, FirstStageFindingsInsideTheWindow) {
  const struct {
    const char* name;
    std::vector<std::pair<int, char>> checks;
    int exit_at;  // seconds of the check that ends the agent, -1 for none
    std::size_t listed;  // states left when the agent keeps running
  } cases[] = {
      {"three consecutive checks", {{0, 'F'}, {60, 'F'}, {120, 'F'}}, 120, 0},
      {"two, quiet checks, one ten minutes later", {{0, 'F'}, {60, 'F'}, {120, 'q'}, {300, 'q'}, {660, 'F'}}, -1, 1},
      {"two close together, quiet hours, one", {{0, 'F'}, {60, 'F'}, {120, 'q'}, {7200, 'q'}, {7260, 'F'}}, -1, 1},
      {"two, a quiet one, then one 180 s after the first", {{0, 'F'}, {60, 'F'}, {120, 'q'}, {180, 'F'}}, -1, 2},
      {"one, ten quiet minutes, one", {{0, 'F'}, {60, 'q'}, {300, 'q'}, {600, 'q'}, {660, 'F'}}, -1, 1},
      {"the window is 131 s, not 120 s", {{0, 'F'}, {10, 'F'}, {125, 'F'}}, 125, 0},
      {"a state exactly 131 s old still counts", {{0, 'F'}, {60, 'F'}, {131, 'F'}}, 131, 0},
      {"a state 132 s old no longer counts", {{0, 'F'}, {60, 'F'}, {132, 'F'}}, -1, 2},
      {"findings 100 s apart never end it", {{0, 'F'}, {100, 'F'}, {200, 'F'}, {300, 'F'}, {400, 'F'}}, -1, 2},
      {"pruning restarts the count", {{0, 'F'}, {140, 'F'}, {200, 'F'}, {260, 'F'}}, 260, 0},
      {"a late pair after a lone state", {{0, 'F'}, {400, 'F'}, {450, 'q'}, {500, 'F'}, {520, 'F'}}, 520, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FuseRig rig;
    std::uint64_t n = 0;
    for (const auto& [at, kind] : c.checks) {
      ++n;
      // Findings on memory, each with its own value so the record shows which one ended it.
      const std::uint64_t memory = kind == 'F' ? kDefaultMemory1stThreshold + n : 1;
      rig.CheckAt(seconds(at), 1.5, memory);
      if (!rig.exits.empty()) {
        EXPECT_EQ(at, c.exit_at);
        EXPECT_EQ(rig.exits, std::vector<int>{-1});
        const auto trips = rig.Trips();
        ASSERT_EQ(trips.size(), 1u);
        EXPECT_EQ(trips[0].TripType, 0u);
        EXPECT_EQ(trips[0].Memory, memory);
        EXPECT_EQ(trips[0].CPUPercent, 1.5);
        EXPECT_EQ(rig.fuse.StateList().size(), 2u) << "the ending finding is not listed";
        EXPECT_TRUE(logs.Contains(level_enum::warn, "Trip(1st) has occurred for 3 times, prepare for exit"));
        break;
      }
    }
    if (c.exit_at < 0) {
      EXPECT_TRUE(rig.exits.empty());
      EXPECT_EQ(rig.fuse.StateList().size(), c.listed);
      EXPECT_FALSE(std::filesystem::exists(rig.records.Path()));
    } else {
      EXPECT_FALSE(rig.exits.empty()) << "no exit";
    }
  }
}

TEST(Fuse, PruningLogsEachRemovedState) {
  LogCapture logs;
  FuseRig rig;
  rig.CheckAt(seconds(0), 11, 0);
  EXPECT_TRUE(logs.Contains(level_enum::debug, "Trip(1st) add State({CPUPct: 11.000000, Memory: 0, Time: 2026-"))
      << logs.Dump();
  EXPECT_TRUE(logs.Contains("and len is:1"));
  logs.Clear();
  rig.CheckAt(seconds(600), 12, 0);
  EXPECT_TRUE(logs.Contains(level_enum::debug, "Delete state({CPUPct: 11.000000, Memory: 0, Time: 2026-")) << logs.Dump();
  // The old state goes before the new finding is counted and added.
  EXPECT_TRUE(logs.Contains(level_enum::debug, "and len is:1")) << logs.Dump();
  EXPECT_TRUE(logs.Contains(" m=+")) << logs.Dump();
  ASSERT_EQ(rig.fuse.StateList().size(), 1u);
  EXPECT_EQ(rig.fuse.StateList()[0].CPUPct, 12);
}

TEST(Fuse, FailedReadingGivesNoVerdict) {
  const platform::Error gone{ESRCH, "process gone"};
  for (bool cpu_fails : {true, false}) {
    SCOPED_TRACE(cpu_fails ? "cpu" : "memory");
    LogCapture logs;
    FuseRig rig;
    rig.CheckAt(seconds(0), 15, 0);
    rig.CheckAt(seconds(60), 15, 0);
    ASSERT_EQ(rig.fuse.StateList().size(), 2u);
    rig.MoveTo(seconds(120));
    if (cpu_fails) {
      rig.cpu = std::unexpected(gone);
    } else {
      rig.memory = std::unexpected(gone);
    }
    rig.fuse.checkTheFuse();
    EXPECT_TRUE(rig.exits.empty());
    EXPECT_EQ(rig.fuse.StateList().size(), 2u);
    if (cpu_fails) {
      EXPECT_TRUE(logs.Contains(level_enum::err, "Get CPU percent failed and error is: process gone"));
      EXPECT_TRUE(logs.Contains(level_enum::err, "Get CPU pct failed, checkTheFuse return"));
    } else {
      EXPECT_TRUE(logs.Contains(level_enum::err, "Get memory info failed and error is: process gone"));
      EXPECT_TRUE(logs.Contains(level_enum::err, "Get memory failed, checkTheFuse return"));
    }
  }
}

// The ticker task with a first check slower than two periods: of the ticks that pass during it
// one comes at once, the others are dropped, and the checks after it come on the grid.
TEST(Fuse, TickerDropsTheTicksThatPassDuringACheck) {
  LogCapture logs;
  TempDir dir{"fuse"};
  agent::testing::SimulatedClock clock;
  runtime::FuseTimings timings;
  timings.first_check = minutes(1);
  timings.period = minutes(1);
  runtime::SystemFiles files;
  TripRecordFile records(RecordFilePath(dir.Path()), clock, files, timings);
  std::atomic<int> checks{0};
  std::atomic<int> exits{0};
  CircuitBreaker fuse(FuseDeps{.config = [] { return std::shared_ptr<const GeneralConfig>(); },
                               .cpu_percent =
                                   [&]() -> platform::Result<double> {
                                     // The first check takes two and a half periods.
                                     if (++checks == 1) clock.Advance(seconds(150));
                                     return 0.0;
                                   },
                               .memory = [] { return platform::Result<std::uint64_t>(kDefaultMemory2ndThreshold); },
                               .records = records,
                               .exit = [&](int code) { exits += code == -1 ? 1 : 0; },
                               .clock = clock,
                               .timings = timings});
  runtime::SystemThreads threads;
  runtime::Task task(threads, "fuse", [&](std::stop_token stop) { fuse.Start(stop); });
  const struct {
    seconds by;
    int checks;
  } steps[] = {{seconds(59), 0},
               {seconds(1), 2},    // the first check at 1:00, done at 3:30; one late tick at once
               {seconds(29), 2},   // the ticks of 2:00 and 3:00 were one, not two
               {seconds(1), 3}};   // the next on the grid at 4:00
  for (const auto& step : steps) {
    ASSERT_TRUE(clock.Step(step.by));
    EXPECT_EQ(checks.load(), step.checks);
  }
  EXPECT_EQ(exits.load(), 3);
  EXPECT_EQ(logs.Count(level_enum::info, "Circuit breaker checks fuse starts"), 3u);
  EXPECT_EQ(records.readFile().size(), 3u);
}

// The first check comes after a delay of its own (the fast build's 1 s), the later ones a
// period apart (a minute in both builds); the first reads no CPU, so only memory can end it.
TEST(Fuse, FirstCheckAfterItsOwnDelay) {
  LogCapture logs;
  TempDir dir{"fuse"};
  agent::testing::SimulatedClock clock;
  runtime::FuseTimings timings;
  timings.first_check = seconds(1);
  timings.period = minutes(1);
  runtime::SystemFiles files;
  TripRecordFile records(RecordFilePath(dir.Path()), clock, files, timings);
  std::atomic<int> exits{0};
  CircuitBreaker fuse(FuseDeps{.config = [] { return std::shared_ptr<const GeneralConfig>(); },
                               .cpu_percent = [] { return platform::Result<double>(0.0); },
                               .memory = [] { return platform::Result<std::uint64_t>(kDefaultMemory2ndThreshold); },
                               .records = records,
                               .exit = [&](int) { ++exits; },
                               .clock = clock,
                               .timings = timings});
  runtime::SystemThreads threads;
  runtime::Task task(threads, "fuse", [&](std::stop_token stop) { fuse.Start(stop); });
  const struct {
    milliseconds by;
    int exits;
  } steps[] = {{milliseconds(999), 0}, {milliseconds(1), 1}, {seconds(59), 1}, {seconds(1), 2}};
  for (const auto& step : steps) {
    ASSERT_TRUE(clock.Step(step.by));
    EXPECT_EQ(exits.load(), step.exits);
  }
  EXPECT_EQ(logs.Count(level_enum::info, "Circuit breaker checks fuse starts"), 2u);
}

}  // namespace
}  // namespace agent::core::circuitbreaker
