#include "vyn/service/process_inventory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/build_info.h"
#include "platform/child_process.h"
#include "support/fake_endpoint.h"
#include "support/log_capture.h"
#include "support/thread_refusal.h"
#include "vyn/service/fake_process_table.h"

namespace agent::vyn::service {
namespace {

using namespace std::chrono_literals;
using agent::testing::LogCapture;
using testing::FakeProcess;
using testing::FakeProcessTable;
using Clock = std::chrono::steady_clock;

// The inventory's measuring interval and period are milliseconds here: the system's clock.
runtime::SystemClock clock;

runtime::VynTimings InventoryTimings() {
  runtime::VynTimings t;
  t.top_cpu_period = 20ms;
  t.top_cpu_measure = 1ms;
  t.top_cpu_pass_limit = 10s;
  return t;
}

std::vector<platform::Pid> Pids(const model::ChProcessList& list) {
  std::vector<platform::Pid> out;
  for (const auto& p : list) out.push_back(p.Pid);
  return out;
}

TEST(ProcessInventory, BusiestFirstOfThoseStillTheProcessesMeasured) {
  FakeProcessTable table;
  // CPU percent over the 60 s between the passes: seconds used * 100 / 60.
  table.Add({.pid = 10, .name = "idle", .cpu_before = 5, .cpu_after = 5});
  table.Add({.pid = 11, .name = "spin", .cpu_before = 100, .cpu_after = 160});  // 100 %
  table.Add({.pid = 12, .name = "half", .cpu_before = 0, .cpu_after = 30});     // 50 %
  table.Add({.pid = 13, .name = "ended", .cpu_before = 0, .cpu_after = 59});
  table.Add({.pid = 14, .name = "replaced", .cpu_before = 0, .cpu_after = 58});
  table.Add({.pid = 15, .name = "exited-after", .cpu_before = 0, .cpu_after = 57});
  table.Add({.pid = 16, .name = "reused-after", .cpu_before = 0, .cpu_after = 56});
  table.Add({.pid = 17, .name = "no-name", .cpu_before = 0, .cpu_after = 12});
  table.Add({.pid = 18, .name = "no-cmdline", .cpu_before = 0, .cpu_after = 6}, "/bin/x");
  table.Add({.pid = 19, .name = "fifth", .cpu_before = 0, .cpu_after = 3});
  table.ended_between = {13};
  table.replaced_between = {14};
  table.start_now.erase(15);
  table.start_now[16] += 5;
  table.names.erase(17);
  table.cmdlines.erase(18);

  runtime::SystemThreads threads;
  ProcessInventory inventory(table, clock, threads, InventoryTimings());
  LogCapture logs;
  const auto top = inventory.GetTop5CpuProcessList();
  EXPECT_EQ(table.Passes(), 2) << "two passes over all processes, whatever their number";
  EXPECT_EQ(Pids(top), (std::vector<platform::Pid>{11, 12, 17, 18, 19}));
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(top[0], (model::ProcessInfo{.Pid = 11, .Pname = "spin", .Status = true, .Cmdline = "/usr/bin/spin",
                                        .CreateTime = 1700000000000}));
  EXPECT_EQ(top[2].Pname, "") << "a name that cannot be read is left empty";
  EXPECT_EQ(top[3].Cmdline, "") << "a command line that cannot be read is left empty";
  EXPECT_EQ(top[3].Pname, "no-cmdline");

  EXPECT_TRUE(logs.Contains(spdlog::level::err, "GetTop5CpuProcessList get cpu percent failed(PID:13) and error is: "
                                                "process 13 has ended. Maybe the process has died in most cases."));
  EXPECT_TRUE(logs.Contains(spdlog::level::err, "get cpu percent failed(PID:14) and error is: process 14 was replaced"));
  EXPECT_EQ(logs.Count(spdlog::level::err, ""), 2u) << logs.Dump();
  EXPECT_EQ(logs.Count(spdlog::level::debug, "GetTop5CpuProcessList in for and pid is: "), 10u);
  EXPECT_EQ(logs.Count(spdlog::level::debug, "GetTop5CpuProcessList get cpu percent successfully(PID:"), 8u);
  EXPECT_TRUE(logs.Contains(spdlog::level::debug, "all process list is:  {PID is 10, Pname is , CPU percent is 0.000000,"));
  EXPECT_TRUE(logs.Contains(spdlog::level::debug, "Top 5 process list is:  {PID is 11, Pname is spin, Cmdline is "
                                                  "/usr/bin/spin, CreateTime is 1700000000000}"));
}

TEST(ProcessInventory, NothingMeasurableGivesAnEmptyListWithItsLogLine) {
  const struct {
    const char* name;
    std::vector<std::optional<std::string>> pass_errors;
    bool no_processes;
    spdlog::level::level_enum level;
    const char* line;
  } cases[] = {
      {"first pass fails", {"proc unreadable"}, false, spdlog::level::err,
       "GetTop5CpuProcessList get all process failed and error is: proc unreadable"},
      {"no process at all", {}, true, spdlog::level::warn, "GetTop5CpuProcessList returns all process as empty"},
      {"second pass fails", {std::nullopt, "proc unreadable"}, false, spdlog::level::err,
       "GetTop5CpuProcessList get cpu percent failed(PID:7) and error is: proc unreadable. Maybe the process has died"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessTable table;
    if (!c.no_processes) table.Add({.pid = 7, .name = "p", .cpu_before = 0, .cpu_after = 1});
    table.pass_errors = c.pass_errors;
    runtime::SystemThreads threads;
    ProcessInventory inventory(table, clock, threads, InventoryTimings());
    LogCapture logs;
    EXPECT_TRUE(inventory.GetTop5CpuProcessList().empty());
    EXPECT_EQ(logs.Count(c.level, c.line), 1u) << logs.Dump();
  }
}

TEST(ProcessInventory, AHangingPassEndsTheMeasurementAtItsLimit) {
  FakeProcessTable table;
  table.Add({.pid = 7, .name = "p", .cpu_before = 0, .cpu_after = 1});
  table.Add({.pid = 8, .name = "q", .cpu_before = 0, .cpu_after = 1});
  table.HangFrom(1);
  auto timings = InventoryTimings();
  timings.top_cpu_pass_limit = 50ms;
  runtime::SystemThreads threads;
  ProcessInventory inventory(table, clock, threads, timings);
  LogCapture logs;
  const auto began = Clock::now();
  EXPECT_TRUE(inventory.GetTop5CpuProcessList().empty());
  EXPECT_GE(Clock::now() - began, 50ms);
  EXPECT_EQ(logs.Count(spdlog::level::err, "GetTop5CpuProcessList get cpu percent timeout(PID:"), 2u) << logs.Dump();
  EXPECT_TRUE(logs.Contains(spdlog::level::err, "timeout(PID:8)"));

  // The next measurement does not start another pass while that one hangs.
  logs.Clear();
  EXPECT_TRUE(inventory.GetTop5CpuProcessList().empty());
  EXPECT_EQ(table.Passes(), 2);
  EXPECT_TRUE(logs.Contains(spdlog::level::err, "get all process failed and error is: pass over all processes: an "
                                                "earlier query has not returned"))
      << logs.Dump();
  table.Release();  // the inventory waits for the hung pass when it goes
}

// A pass whose thread the system refuses ends the measurement at once with the refusal
// logged, instead of waiting out the pass limit and calling it a time-out.
TEST(ProcessInventory, ARefusedThreadEndsTheMeasurementAtOnce) {
  FakeProcessTable table;
  table.Add({.pid = 7, .name = "p", .cpu_before = 0, .cpu_after = 1});
  auto timings = InventoryTimings();
  timings.top_cpu_pass_limit = 30s;
  agent::testing::ThreadRefusal refusal;
  ProcessInventory inventory(table, clock, refusal, timings);
  LogCapture logs;
  refusal.Refuse(1, "query: pass over all processes");

  const auto began = Clock::now();
  EXPECT_TRUE(inventory.GetTop5CpuProcessList().empty());
  EXPECT_LT(Clock::now() - began, 15s) << "waited for the pass limit";
  EXPECT_EQ(refusal.Refused(), 1);
  EXPECT_EQ(table.Passes(), 0);
  EXPECT_EQ(logs.Count(spdlog::level::err, "Failed to start task query: pass over all processes, error is "), 1u)
      << logs.Dump();
  EXPECT_EQ(logs.Count(spdlog::level::err, "GetTop5CpuProcessList get all process failed and error is: pass over all "
                                           "processes: no thread to run it"),
            1u)
      << logs.Dump();
  EXPECT_FALSE(logs.Contains("timeout")) << logs.Dump();
}

TEST(ProcessInventory, ATaskPutsOneListOnTheQueueEveryPeriodAndStopsOnRequest) {
  FakeProcessTable table;
  table.Add({.pid = 7, .name = "p", .cpu_before = 0, .cpu_after = 1});
  auto timings = InventoryTimings();
  timings.top_cpu_measure = 10s;  // cut short by the stop
  runtime::SystemThreads threads;
  ProcessInventory inventory(table, clock, threads, InventoryTimings());
  runtime::Channel<model::ChProcessList> queue(10);
  LogCapture logs;
  {
    runtime::Task task(threads, "inventory",
                       [&](std::stop_token stop) { inventory.StartProcessInfoCollectTask(stop, queue); });
    for (int i = 0; i < 2; ++i) {
      auto list = queue.ReceiveFor(clock, 30s);
      ASSERT_TRUE(list.has_value());
      EXPECT_EQ(Pids(*list), std::vector<platform::Pid>{7});
    }
  }
  EXPECT_GE(logs.Count(spdlog::level::info, "GetTop5CpuProcessList starts"), 2u);

  ProcessInventory slow(table, clock, threads, timings);
  const auto began = Clock::now();
  {
    runtime::Task task(threads, "inventory",
                       [&](std::stop_token stop) { slow.StartProcessInfoCollectTask(stop, queue); });
    ASSERT_TRUE(agent::testing::WaitFor([&] { return logs.Count(spdlog::level::info, "GetTop5CpuProcessList starts") >= 3; }));
  }
  EXPECT_LT(Clock::now() - began, 9s) << "the stop cuts the measuring interval short";
}

// The real /proc: a child that keeps a core busy is measured with its command line cut to 4096
// bytes. Other processes of a shared machine may be as busy, so the child is looked for over a
// few measurements rather than expected first.
TEST(ProcessInventory, ABusyChildWithALongCommandLineOnThisHost) {
  const bool windows = platform::OsName() == "windows";
  const std::string filler(5000, 'x');
  // A shell that spins: sh on Linux, cmd.exe on Windows (whose command line is the one it was
  // started with, as a single text).
  const platform::ChildSpec spin = windows ? platform::ShellCommand("for /l %i in (1,0,2) do @rem " + filler)
                                           : platform::ChildSpec{.argv = {"/bin/sh", "-c", "while :; do :; done", filler}};
  auto child = platform::ChildProcess::Start(spin);
  ASSERT_TRUE(child) << child.error().message;
  const platform::Pid pid = (*child)->pid();
  runtime::SystemThreads threads;
  auto processes = platform::NewProcesses(threads);
  auto timings = InventoryTimings();
  timings.top_cpu_measure = 300ms;
  ProcessInventory inventory(*processes, clock, threads, timings);

  std::optional<model::ProcessInfo> found;
  // Generous: under Wine the other test executables beside this one may hold the top places
  // for a while.
  for (auto deadline = Clock::now() + 150s; !found && Clock::now() < deadline;) {
    for (const auto& p : inventory.GetTop5CpuProcessList()) {
      if (p.Pid == pid) found = p;
    }
  }
  (void)(*child)->Kill();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Pname, windows ? "cmd.exe" : "sh");
  EXPECT_TRUE(found->Status);
  const std::string full = windows ? spin.verbatim_command_line : "/bin/sh -c while :; do :; done " + filler;
  EXPECT_EQ(found->Cmdline, full.substr(0, 4093) + "...");
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(now_ms - found->CreateTime), 120000) << "start time in milliseconds since 1970";
}

}  // namespace
}  // namespace agent::vyn::service
