#include "core/circuitbreaker/trip_records.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/logs/loggers.h"
#include "platform/host.h"
#include "runtime/task.h"
#include "platform/native_text.h"

namespace agent::core::circuitbreaker {
namespace {

namespace logs = core::logs;

// The file grows by one line per fuse end and is emptied only by a back-off, so only its
// newest part is read: far more lines than any window can hold, and a bounded allocation
// whatever lies on disk.
constexpr std::uint64_t kReadLimit = 1 << 20;

// The newest kReadLimit bytes of the file, starting at a line boundary.
std::expected<std::string, std::string> ReadTail(runtime::Files& files, const std::string& path) {
  auto tail = files.ReadTail(path, kReadLimit);
  if (!tail) return std::unexpected(tail.error().message);
  std::string& content = tail->content;
  if (tail->cut) content.erase(0, content.find('\n') == std::string::npos ? content.size() : content.find('\n') + 1);
  return std::move(content);
}

bool IsBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

std::string ListText(const std::vector<Record>& records) {
  std::string text = "[";
  for (std::size_t i = 0; i < records.size(); ++i) text += (i ? " " : "") + RecordText(records[i]);
  return text + "]";
}

}  // namespace

std::string RecordText(const Record& r) {
  return fmt::format("{{Time: {}, PID: {}, CPUPercent: {:f}, Memory: {}, TripType: {}}}", r.Time, r.PID,
                     r.CPUPercent, r.Memory, r.TripType);
}

std::string RecordFilePath(const std::string& working_path) {
  return platform::Utf8FromPath(platform::PathFromUtf8(working_path) / kRecordFileName);
}

TripRecordFile::TripRecordFile(std::string path, runtime::Clock& clock, runtime::Files& files,
                               runtime::FuseTimings timings)
    : cbFilePath_(std::move(path)), clock_(clock), files_(files), timings_(timings) {}

std::string TripRecordFile::getRecordBytes(double cpuPct, std::uint64_t memory, std::uint64_t tripType) const {
  const Record record{.Time = LocalTimeText(clock_.WallNow()),
                      .PID = platform::OwnPid(),
                      .CPUPercent = cpuPct,
                      .Memory = memory,
                      .TripType = tripType};
  return json::Encode(record) + "\n";
}

void TripRecordFile::appendFile(double cpuPct, std::uint64_t memory, std::uint64_t tripType) const {
  const std::string line = getRecordBytes(cpuPct, memory, tripType);
  if (auto appended = files_.Append(cbFilePath_, line, 0660); !appended) {
    // Opening is the step that fails in practice (a missing folder, no right to write).
    if (appended.error().message.starts_with("open ")) {
      logs::Vyn().error("Open/Create {} failed and error is: {}", cbFilePath_, appended.error().message);
    } else {
      logs::Vyn().error("Write record to circuit breaker file({}) failed, error is: {}", cbFilePath_,
                        appended.error().message);
    }
    return;
  }
  logs::Vyn().info("Write record to circuit breaker file({}) successfully.", cbFilePath_);
}

std::vector<Record> TripRecordFile::readFile() const {
  std::vector<Record> records;
  const auto content = ReadTail(files_, cbFilePath_);
  if (!content) {
    logs::Vyn().error("Read circuit breaker file({}) failed and error is: {}", cbFilePath_, content.error());
    return records;
  }
  std::string_view rest = *content;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (IsBlank(line)) continue;
    auto record = json::Decode<Record>(line);
    if (!record) {
      logs::Vyn().error("Unmarshal record failed, line is: {}, error is: {}", line, record.error());
      continue;
    }
    records.push_back(std::move(*record));
  }
  logs::Vyn().debug("Read record({}) successfully", ListText(records));
  return records;
}

bool TripRecordFile::IsSleepNeeded() const {
  if (!files_.Exists(cbFilePath_)) {
    logs::Vyn().warn("Circuit breaker record file({}) does not exist", cbFilePath_);
    return false;
  }
  const auto records = readFile();
  if (records.empty()) {
    logs::Vyn().warn("Circuit breaker record is empty");
    return false;
  }
  const WallTime due = clock_.WallNow() - timings_.trip_window;
  int count = 0;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const auto time = ParseTimeText(it->Time);
    if (!time) {
      logs::Vyn().error("Record time parse failed and error is: {}", time.error());
      continue;
    }
    if (*time > due) {
      logs::Vyn().debug("Record({}) hits the due time", RecordText(*it));
      ++count;
    }
  }
  if (count >= SleepCheckCount) {
    logs::Vyn().warn("Record count({}) exceeds or equals to the SleepCheckCount({})", count, SleepCheckCount);
    return true;
  }
  logs::Vyn().debug("Record count({}) LESS THAN SleepCheckCount({})", count, SleepCheckCount);
  return false;
}

void TripRecordFile::DelFile() const {
  if (!files_.Exists(cbFilePath_)) {
    logs::Vyn().warn("Circuit breaker file({}) does not exist", cbFilePath_);
    return;
  }
  if (auto removed = files_.Remove(cbFilePath_); !removed) {
    logs::Vyn().error("Delete circuit breaker file({}) failed and error is: {}", cbFilePath_, removed.error().message);
    return;
  }
  logs::Vyn().info("Delete circuit breaker file({}) successfully.", cbFilePath_);
}

void TripRecordFile::Sleep(std::stop_token stop) const {
  logs::Vyn().warn("Agent will sleep for {} seconds due to fuse protection.",
                   std::chrono::duration_cast<std::chrono::seconds>(timings_.backoff_sleep).count());
  logs::Vyn().flush();
  runtime::SleepFor(clock_, stop, timings_.backoff_sleep);
}

}  // namespace agent::core::circuitbreaker
