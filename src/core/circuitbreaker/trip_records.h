#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/circuitbreaker/time_text.h"
#include "core/json/json.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/timings.h"

namespace agent::core::circuitbreaker {

inline constexpr const char* kRecordFileName = "vynAgentCircuitBreaker";
// Records inside the trip window that make the next start back off.
// Name kept as the design documents have it.
inline constexpr int SleepCheckCount = 3;

// One fuse end, one JSON line of the record file.
// Member names kept as the design documents name these fields; the keys written and read are in
// JsonFields below.
struct Record {
  std::string Time;  // local time of writing, see time_text.h
  std::int64_t PID = 0;
  double CPUPercent = 0;
  std::uint64_t Memory = 0;
  std::uint64_t TripType = 0;  // 0: first stage, 1: second stage
};

inline constexpr auto JsonFields(std::type_identity<Record>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("time", &Record::Time), json::Field("pid", &Record::PID),
                    json::Field("cpu_percent", &Record::CPUPercent), json::Field("memory", &Record::Memory),
                    json::Field("trip_type", &Record::TripType)};
}

// "{Time: ..., PID: 123, CPUPercent: 37.500000, Memory: 524288000, TripType: 1}"
std::string RecordText(const Record& record);

// The record file path in the agent's working path; relative when that path is unknown (empty).
std::string RecordFilePath(const std::string& working_path);

// The record file of fuse ends and the restart back-off it drives. Appends happen only just
// before the fuse ends the process; reads, the deletion and the pause only on the start-up
// task before other tasks exist, so nothing here is locked.
class TripRecordFile {
 public:
  // `clock` gives the time written into records, the present of the back-off window and the
  // pause; `files` is what the file is appended to, read and removed through.
  TripRecordFile(std::string path, runtime::Clock& clock, runtime::Files& files, runtime::FuseTimings timings);

  // Appends one record of the agent's own pid; a failure is logged and otherwise ignored.
  // appendFile, getRecordBytes, readFile and cbFilePath_ keep the names the design documents give them.
  void appendFile(double cpuPct, std::uint64_t memory, std::uint64_t tripType) const;
  // One record line, ending in "\n".
  std::string getRecordBytes(double cpuPct, std::uint64_t memory, std::uint64_t tripType) const;
  // The records in file order; lines that do not decode are logged and skipped, and an
  // unreadable file gives none.
  std::vector<Record> readFile() const;

  // True when SleepCheckCount or more records lie inside the trip window before now.
  bool IsSleepNeeded() const;
  void DelFile() const;
  // The back-off pause. A stop request (tests only) cuts it short.
  void Sleep(std::stop_token stop = {}) const;

  const std::string& Path() const { return cbFilePath_; }

 private:
  const std::string cbFilePath_;
  runtime::Clock& clock_;
  runtime::Files& files_;
  const runtime::FuseTimings timings_;
};

}  // namespace agent::core::circuitbreaker
