#pragma once

#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/threads.h"

namespace agent::runtime {

// Reports an exception that escaped a task body; set once by the wiring (to a logger).
// Without a reporter the exception is written to standard error.
void SetTaskErrorReporter(std::function<void(std::string_view task, std::string_view what)> reporter);
void ReportTaskError(std::string_view task, std::string_view what);

// Reports a task whose thread could not be made (the system refused it); set once by the
// wiring. Without a reporter the refusal is written to standard error.
void SetThreadRefusedReporter(std::function<void(std::string_view task, std::string_view what)> reporter);
void ReportThreadRefused(std::string_view task, std::string_view what);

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

// Names the calling thread after its task (cut to what the system keeps), so an operator's
// top -H shows what each thread is.
void NameThisThread(std::string_view name);

// A long-lived task: a jthread made by `threads`, whose body takes a stop token and is guarded
// as above. Destruction requests a stop and joins, so tests tear components down cleanly; production
// never stops its tasks. A task whose thread was refused never runs and is not joinable.
class Task {
 public:
  Task() = default;
  template <typename F>
  Task(Threads& threads, std::string_view name, F&& body)
      : thread_(threads.Start(name, [name = std::string(name), body = std::forward<F>(body)](std::stop_token st) mutable {
          RunGuarded(name, body, st);
        })) {}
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

}  // namespace agent::runtime
