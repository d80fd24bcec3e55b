#include "runtime/task.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace agent::runtime {
namespace {

using Reporter = std::function<void(std::string_view, std::string_view)>;

std::mutex reporter_mutex;
Reporter error_reporter;    // guarded by reporter_mutex
Reporter refusal_reporter;  // guarded by reporter_mutex

std::mutex hook_mutex;
// Replaced as a whole, so a hook runs outside the lock and may be swapped while it runs.
std::shared_ptr<const std::function<void(std::string_view)>> start_hook;  // guarded by hook_mutex

void Report(const Reporter& reporter, const char* fallback, std::string_view task, std::string_view what) {
  if (reporter) {
    reporter(task, what);
    return;
  }
  std::fprintf(stderr, fallback, static_cast<int>(task.size()), task.data(), static_cast<int>(what.size()),
               what.data());
}

}  // namespace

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

void SetThreadStartHook(std::function<void(std::string_view)> hook) {
  auto shared = hook ? std::make_shared<const std::function<void(std::string_view)>>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mutex);
  start_hook = std::move(shared);
}

void RunThreadStartHook(std::string_view task) {
  std::shared_ptr<const std::function<void(std::string_view)>> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = start_hook;
  }
  if (hook) (*hook)(task);
}

}  // namespace agent::runtime
