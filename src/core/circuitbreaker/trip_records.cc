#include "core/circuitbreaker/trip_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/http/utils.h"
#include "core/logs/loggers.h"
#include "platform/host.h"
#include "runtime/task.h"

namespace agent::core::circuitbreaker {
namespace {

namespace logs = core::logs;

// The file grows by one line per fuse end and is emptied only by a back-off, so only its
// newest part is read: far more lines than any window can hold, and a bounded allocation
// whatever lies on disk.
constexpr off_t kReadLimit = 1 << 20;

std::string SystemError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The newest kReadLimit bytes of the file, starting at a line boundary.
std::expected<std::string, std::string> ReadTail(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(SystemError("open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(SystemError("stat", path, errno));
  const bool cut = info.st_size > kReadLimit;
  if (cut && ::lseek(fd.get(), info.st_size - kReadLimit, SEEK_SET) < 0) {
    return std::unexpected(SystemError("seek", path, errno));
  }
  std::string content;
  char buffer[8192];
  while (content.size() < static_cast<std::size_t>(kReadLimit)) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError("read", path, errno));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (cut) content.erase(0, content.find('\n') == std::string::npos ? content.size() : content.find('\n') + 1);
  return content;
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
  return (std::filesystem::path(working_path) / kRecordFileName).string();
}

TripRecordFile::TripRecordFile(std::string path, runtime::FuseTimings timings, WallClock now)
    : cbFilePath_(std::move(path)), timings_(timings), now_(std::move(now)) {}

std::string TripRecordFile::getRecordBytes(double cpuPct, std::uint64_t memory, std::uint64_t tripType) const {
  const Record record{.Time = LocalTimeText(now_()),
                      .PID = platform::OwnPid(),
                      .CPUPercent = cpuPct,
                      .Memory = memory,
                      .TripType = tripType};
  return json::Encode(record) + "\n";
}

void TripRecordFile::appendFile(double cpuPct, std::uint64_t memory, std::uint64_t tripType) const {
  Fd fd(::open(cbFilePath_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0660));
  if (fd.get() < 0) {
    logs::Vyn().error("Open/Create {} failed and error is: {}", cbFilePath_, SystemError("open", cbFilePath_, errno));
    return;
  }
  const std::string line = getRecordBytes(cpuPct, memory, tripType);
  ssize_t written;
  do {
    written = ::write(fd.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(line.size())) {
    const std::string error =
        written < 0 ? SystemError("write", cbFilePath_, errno) : fmt::format("write {}: short write", cbFilePath_);
    logs::Vyn().error("Write record to circuit breaker file({}) failed, error is: {}", cbFilePath_, error);
    return;
  }
  logs::Vyn().info("Write record to circuit breaker file({}) successfully.", cbFilePath_);
}

std::vector<Record> TripRecordFile::readFile() const {
  std::vector<Record> records;
  const auto content = ReadTail(cbFilePath_);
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
  if (!http::IsFileExist(cbFilePath_)) {
    logs::Vyn().warn("Circuit breaker record file({}) does not exist", cbFilePath_);
    return false;
  }
  const auto records = readFile();
  if (records.empty()) {
    logs::Vyn().warn("Circuit breaker record is empty");
    return false;
  }
  const WallTime due = now_() - timings_.trip_window;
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
  if (!http::IsFileExist(cbFilePath_)) {
    logs::Vyn().warn("Circuit breaker file({}) does not exist", cbFilePath_);
    return;
  }
  if (::unlink(cbFilePath_.c_str()) != 0) {
    logs::Vyn().error("Delete circuit breaker file({}) failed and error is: {}", cbFilePath_,
                      SystemError("remove", cbFilePath_, errno));
    return;
  }
  logs::Vyn().info("Delete circuit breaker file({}) successfully.", cbFilePath_);
}

void TripRecordFile::Sleep(std::stop_token stop) const {
  logs::Vyn().warn("Agent will sleep for {} seconds due to fuse protection.",
                   std::chrono::duration_cast<std::chrono::seconds>(timings_.backoff_sleep).count());
  logs::Vyn().flush();
  runtime::SleepFor(stop, timings_.backoff_sleep);
}

}  // namespace agent::core::circuitbreaker
