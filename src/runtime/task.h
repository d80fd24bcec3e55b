#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

namespace agent::runtime {

// Waits for `duration` or until a stop is requested. Returns true when the full duration
// passed, false when the wait was cut short by a stop request.
template <typename Rep, typename Period>
bool SleepFor(std::stop_token stop, std::chrono::duration<Rep, Period> duration) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

// Reports an exception that escaped a task body; set once by the wiring (to a logger).
// Without a reporter the exception is written to standard error.
void SetTaskErrorReporter(std::function<void(std::string_view task, std::string_view what)> reporter);
void ReportTaskError(std::string_view task, std::string_view what);

// Runs `body` and swallows whatever escapes it after reporting it: an exception that left a
// thread would end the whole process.
template <typename F, typename... Args>
void RunGuarded(std::string_view name, F&& body, Args&&... args) noexcept {
  try {
    std::invoke(std::forward<F>(body), std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    ReportTaskError(name, e.what());
  } catch (...) {
    ReportTaskError(name, "unknown exception");
  }
}

// A long-lived task: a jthread whose body takes a stop token and is guarded as above.
// Destruction requests a stop and joins, so tests tear components down cleanly; production
// never stops its tasks.
class Task {
 public:
  Task() = default;
  template <typename F>
  Task(std::string_view name, F&& body)
      : thread_([name = std::string(name), body = std::forward<F>(body)](std::stop_token st) mutable {
          RunGuarded(name, body, st);
        }) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  void RequestStop() { thread_.request_stop(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Joinable() const { return thread_.joinable(); }
  std::stop_token StopToken() const { return thread_.get_stop_token(); }

 private:
  std::jthread thread_;
};

// Starts a short-lived detached task (the work started by a tick). It must end by itself:
// every wait inside has an end.
template <typename F>
void Go(std::string_view name, F&& body) {
  std::thread([name = std::string(name), body = std::forward<F>(body)]() mutable {
    RunGuarded(name, body);
  }).detach();
}

}  // namespace agent::runtime
