#include "runtime/task.h"

#include <cstdio>
#include <mutex>

#include "platform/thread.h"

namespace agent::runtime {
namespace {

using Reporter = std::function<void(std::string_view, std::string_view)>;

std::mutex reporter_mutex;
Reporter error_reporter;    // guarded by reporter_mutex
Reporter refusal_reporter;  // guarded by reporter_mutex

void Report(const Reporter& reporter, const char* fallback, std::string_view task, std::string_view what) {
  if (reporter) {
    reporter(task, what);
    return;
  }
  std::fprintf(stderr, fallback, static_cast<int>(task.size()), task.data(), static_cast<int>(what.size()),
               what.data());
}

}  // namespace

void NameThisThread(std::string_view name) { platform::SetCurrentThreadName(name); }

void SetTaskErrorReporter(Reporter reporter) {
  std::lock_guard lock(reporter_mutex);
  error_reporter = std::move(reporter);
}

void ReportTaskError(std::string_view task, std::string_view what) {
  std::lock_guard lock(reporter_mutex);
  Report(error_reporter, "task %.*s ended by an exception: %.*s\n", task, what);
}

void SetThreadRefusedReporter(Reporter reporter) {
  std::lock_guard lock(reporter_mutex);
  refusal_reporter = std::move(reporter);
}

void ReportThreadRefused(std::string_view task, std::string_view what) {
  std::lock_guard lock(reporter_mutex);
  Report(refusal_reporter, "task %.*s could not start: %.*s\n", task, what);
}

}  // namespace agent::runtime
