#include "core/circuitbreaker/trip_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/build_info.h"
#include "support/log_capture.h"
#include "support/memory_files.h"
#include "support/simulated_clock.h"
#include "support/temp_dir.h"

namespace agent::core::circuitbreaker {
namespace {

using namespace std::chrono;
using agent::testing::LogCapture;
using agent::testing::TempDir;
using spdlog::level::level_enum;

const WallTime kNow = sys_days(year(2026) / 12 / 14) + hours(9) + minutes(15) + milliseconds(250);

struct RecordFileTest : ::testing::Test {
  agent::testing::SimulatedClock clock{kNow};
  TempDir dir{"trips"};
  runtime::SystemFiles files;
  TripRecordFile file{RecordFilePath(dir.Path()), clock, files, runtime::FuseTimings{}};
  LogCapture logs;
};

// A record line written at `age` before kNow in the zone with `offset`.
std::string LineAt(seconds age, seconds offset, const char* zone, std::uint64_t trip_type = 1) {
  return json::Encode(Record{.Time = FormatTimeText(kNow - age, offset, zone),
                             .PID = 4242,
                             .CPUPercent = 37.5,
                             .Memory = 524288000,
                             .TripType = trip_type}) +
         "\n";
}

TEST_F(RecordFileTest, AppendsOneCompactLinePerTrip) {
  EXPECT_EQ(file.Path(), (dir.Fs() / "vynAgentCircuitBreaker").string());
  file.appendFile(37.5, 524288000, 1);
  file.appendFile(12.25, 1024, 0);
  const std::string pid = std::to_string(::getpid());
  const std::string time = LocalTimeText(kNow);
  EXPECT_EQ(dir.Read("vynAgentCircuitBreaker"),
            R"({"time":")" + time + R"(","pid":)" + pid + R"(,"cpu_percent":37.5,"memory":524288000,"trip_type":1})" +
                "\n" + R"({"time":")" + time + R"(","pid":)" + pid +
                R"(,"cpu_percent":12.25,"memory":1024,"trip_type":0})" + "\n");
  EXPECT_EQ(logs.Count(level_enum::info, "Write record to circuit breaker file(" + file.Path() + ") successfully."),
            2u);
  if (platform::OsName() != "windows") {  // Windows files have no permission bits
    struct stat info {};
    ASSERT_EQ(::stat(file.Path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0007, 0u) << "owner and group only";
  }

  const auto records = file.readFile();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Time, time);
  EXPECT_EQ(records[1].CPUPercent, 12.25);
  EXPECT_EQ(records[1].TripType, 0u);
}

TEST_F(RecordFileTest, AppendFailureIsLoggedOnly) {
  TripRecordFile nowhere(RecordFilePath(dir.Path() + "/missing"), clock, files, runtime::FuseTimings{});
  nowhere.appendFile(1, 2, 1);
  EXPECT_TRUE(logs.Contains(level_enum::err, "Open/Create " + nowhere.Path() + " failed and error is: ")) << logs.Dump();
}

TEST_F(RecordFileTest, ReadSkipsBlankAndUndecodableLines) {
  dir.Write("vynAgentCircuitBreaker", "\n" + LineAt(seconds(1), seconds(0), "UTC") + "\n  \nnot json\n" +
                                          R"({"time":"x","pid":"12"})" + "\n" + LineAt(seconds(2), seconds(0), "UTC"));
  const auto records = file.readFile();
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(logs.Count(level_enum::err, "Unmarshal record failed, line is: "), 2u) << logs.Dump();
  EXPECT_TRUE(logs.Contains("Unmarshal record failed, line is: not json, error is: ")) << logs.Dump();
  EXPECT_TRUE(logs.Contains(level_enum::debug, "Read record([{Time: ")) << logs.Dump();

  dir.Remove("vynAgentCircuitBreaker");
  EXPECT_TRUE(file.readFile().empty());
  EXPECT_TRUE(logs.Contains(level_enum::err, "Read circuit breaker file(" + file.Path() + ") failed and error is: "));
}

TEST_F(RecordFileTest, BackOffCountsRecordsInsideTheWindowByTheirInstant) {
  const seconds recent(60);
  const seconds old = minutes(13);
  const struct {
    const char* name;
    std::string content;
    bool sleep;
    const char* verdict;
  } cases[] = {
      {"three recent", LineAt(recent, hours(0), "UTC") + LineAt(recent, hours(0), "UTC") + LineAt(seconds(1), hours(0), "UTC"),
       true, "Record count(3) exceeds or equals to the SleepCheckCount(3)"},
      {"four recent", LineAt(recent, hours(0), "UTC") + LineAt(recent, hours(0), "UTC") +
                          LineAt(recent, hours(0), "UTC") + LineAt(recent, hours(0), "UTC"),
       true, "Record count(4) exceeds or equals to the SleepCheckCount(3)"},
      {"one 13 minutes old", LineAt(old, hours(0), "UTC") + LineAt(recent, hours(0), "UTC") + LineAt(recent, hours(0), "UTC"),
       false, "Record count(2) LESS THAN SleepCheckCount(3)"},
      {"old records before recent ones count nothing",
       LineAt(old, hours(0), "UTC") + LineAt(hours(5), hours(0), "UTC") + LineAt(recent, hours(0), "UTC"), false,
       "Record count(1) LESS THAN SleepCheckCount(3)"},
      {"exactly at the edge is outside", LineAt(seconds(720), hours(0), "UTC") + LineAt(recent, hours(0), "UTC") +
                                             LineAt(recent, hours(0), "UTC"),
       false, "Record count(2) LESS THAN SleepCheckCount(3)"},
      {"garbled time skipped",
       R"({"time":"2026-12-14 09:14","pid":1,"cpu_percent":1,"memory":1,"trip_type":1})" "\n" +
           LineAt(recent, hours(0), "UTC") + LineAt(recent, hours(0), "UTC"),
       false, "Record count(2) LESS THAN SleepCheckCount(3)"},
      {"blank lines between", "\n" + LineAt(recent, hours(0), "UTC") + "\n\n" + LineAt(recent, hours(0), "UTC") + "\n" +
                                  LineAt(recent, hours(0), "UTC") + "\n",
       true, "Record count(3) exceeds or equals to the SleepCheckCount(3)"},
      // Written where the wall clock reads hours apart from here: only the offset fixes the instant.
      {"recent records of other zones", LineAt(recent, -hours(8), "PST") + LineAt(recent, hours(8), "CST") +
                                            LineAt(recent, hours(5) + minutes(30), "IST"),
       true, "Record count(3) exceeds or equals to the SleepCheckCount(3)"},
      {"an old record east of here", LineAt(old, hours(8), "CST") + LineAt(recent, -hours(8), "PST") +
                                         LineAt(recent, hours(0), "UTC"),
       false, "Record count(2) LESS THAN SleepCheckCount(3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    dir.Write("vynAgentCircuitBreaker", c.content);
    EXPECT_EQ(file.IsSleepNeeded(), c.sleep);
    EXPECT_TRUE(logs.Contains(c.verdict)) << logs.Dump();
  }
  EXPECT_TRUE(logs.Contains(level_enum::debug, "Record({Time: ")) << logs.Dump();
}

TEST_F(RecordFileTest, GarbledTimeIsLogged) {
  dir.Write("vynAgentCircuitBreaker", R"({"time":"soon","pid":1,"cpu_percent":1,"memory":1,"trip_type":1})" "\n");
  EXPECT_FALSE(file.IsSleepNeeded());
  EXPECT_TRUE(logs.Contains(level_enum::err, "Record time parse failed and error is: parsing time \"soon\"")) << logs.Dump();
}

TEST_F(RecordFileTest, MissingOrEmptyFileNeedsNoBackOff) {
  EXPECT_FALSE(file.IsSleepNeeded());
  EXPECT_TRUE(logs.Contains(level_enum::warn, "Circuit breaker record file(" + file.Path() + ") does not exist"));
  dir.Write("vynAgentCircuitBreaker", "\n\n");
  EXPECT_FALSE(file.IsSleepNeeded());
  EXPECT_TRUE(logs.Contains(level_enum::warn, "Circuit breaker record is empty"));
}

TEST_F(RecordFileTest, DeleteAndPause) {
  dir.Write("vynAgentCircuitBreaker", LineAt(seconds(1), hours(0), "UTC"));
  file.DelFile();
  EXPECT_FALSE(std::filesystem::exists(file.Path()));
  EXPECT_TRUE(logs.Contains(level_enum::info, "Delete circuit breaker file(" + file.Path() + ") successfully."));
  file.DelFile();
  EXPECT_TRUE(logs.Contains(level_enum::warn, "Circuit breaker file(" + file.Path() + ") does not exist"));

  // The full pause is 1200 s; a stop request ends it at once.
  std::stop_source stopped;
  stopped.request_stop();
  file.Sleep(stopped.get_token());
  EXPECT_TRUE(logs.Contains(level_enum::warn, "Agent will sleep for 1200 seconds due to fuse protection."));
}

// The file is reached through the record file's files: a write, a removal or a read that fails
// after the open, which a disk hardly gives on demand, is logged and changes nothing else.
TEST_F(RecordFileTest, FailuresAfterTheOpenAreLogged) {
  agent::testing::MemoryFiles memory;
  const std::string path = "/agent/vynAgentCircuitBreaker";
  const TripRecordFile records(path, clock, memory, runtime::FuseTimings{});
  for (int i = 0; i < 3; ++i) records.appendFile(37.5, 524288000, 1);
  EXPECT_EQ(memory.Text(path), records.getRecordBytes(37.5, 524288000, 1) +
                                   records.getRecordBytes(37.5, 524288000, 1) +
                                   records.getRecordBytes(37.5, 524288000, 1));
  EXPECT_TRUE(records.IsSleepNeeded()) << logs.Dump();

  // One call per case rather than a table: GCC 12 at -O3 (the Windows test build) takes a table
  // of structs holding strings and functions for a use of uninitialised memory.
  const auto expect_logged = [&](const char* name, const platform::Error& failure, const std::function<void()>& act,
                                 const std::string& logged) {
    SCOPED_TRACE(name);
    memory.Fail(path, failure);
    logs.Clear();
    act();
    EXPECT_EQ(logs.Count(level_enum::err, logged), 1u) << logs.Dump();
  };
  expect_logged("write", platform::Error{ENOSPC, "write " + path + ": no space left on device"},
                [&] { records.appendFile(1, 2, 1); },
                "Write record to circuit breaker file(" + path + ") failed, error is: write " + path +
                    ": no space left on device");
  expect_logged("remove", platform::Error{EBUSY, "remove " + path + ": device or resource busy"},
                [&] { records.DelFile(); },
                "Delete circuit breaker file(" + path + ") failed and error is: remove " + path +
                    ": device or resource busy");
  expect_logged("read", platform::Error{EIO, "read " + path + ": input/output error"},
                [&] { EXPECT_FALSE(records.IsSleepNeeded()); },
                "Read circuit breaker file(" + path + ") failed and error is: read " + path + ": input/output error");
}

}  // namespace
}  // namespace agent::core::circuitbreaker
