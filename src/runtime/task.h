#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace agent::runtime {

// Reports an exception that escaped a task body; set once by the wiring (to a logger).
// Without a reporter the exception is written to standard error.
void SetTaskErrorReporter(std::function<void(std::string_view task, std::string_view what)> reporter);
void ReportTaskError(std::string_view task, std::string_view what);

// Reports a task whose thread could not be made (the system refused it); set once by the
// wiring. Without a reporter the refusal is written to standard error.
void SetThreadRefusedReporter(std::function<void(std::string_view task, std::string_view what)> reporter);
void ReportThreadRefused(std::string_view task, std::string_view what);

// For tests: called before every thread is made, with the task's name. A hook that throws
// (std::system_error, as the system does) refuses that thread exactly as the system would.
// Null removes the hook.
void SetThreadStartHook(std::function<void(std::string_view task)> hook);
void RunThreadStartHook(std::string_view task);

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

// The one place where this program makes a thread. When the system refuses one, the refusal
// is reported once and the result is not joinable: `body` is destroyed unrun, and the caller
// drops that piece of work and carries on. Nothing is thrown.
template <typename F>
std::jthread StartThread(std::string_view name, F&& body) noexcept {
  try {
    RunThreadStartHook(name);
    return std::jthread([thread_name = std::string(name), body = std::forward<F>(body)](std::stop_token stop) mutable {
      NameThisThread(thread_name);
      if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
        std::invoke(body, std::move(stop));
      } else {
        std::invoke(body);
      }
    });
  } catch (const std::exception& e) {
    ReportThreadRefused(name, e.what());
  } catch (...) {
    ReportThreadRefused(name, "unknown exception");
  }
  return {};
}

// A long-lived task: a jthread whose body takes a stop token and is guarded as above.
// Destruction requests a stop and joins, so tests tear components down cleanly; production
// never stops its tasks. A task whose thread was refused never runs and is not joinable.
class Task {
 public:
  Task() = default;
  template <typename F>
  Task(std::string_view name, F&& body)
      : thread_(StartThread(name, [name = std::string(name), body = std::forward<F>(body)](std::stop_token st) mutable {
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

// Work for a short-lived task: runs once, on whichever thread takes it.
using Work = std::move_only_function<void()>;

// Runs `work` at once on a parked worker thread, or on a new one when none is parked; see Go.
bool Dispatch(std::string_view name, Work work);

// Threads that ran short-lived tasks and wait, parked, for the next one. At most
// kMaxParkedWorkers; a worker that finds that many parked when its task ends ends too.
inline constexpr std::size_t kMaxParkedWorkers = 2;
std::size_t ParkedWorkers();

// Starts a short-lived detached task (the work started by a tick). It must end by itself:
// every wait inside has an end. It starts at once, as on a thread of its own: a parked worker
// takes it, or a new thread is made, so tasks never queue behind each other, and the agent
// does not pay for a thread per tick. Returns false when a new thread was refused: the work
// is dropped (reported once) and the caller goes on.
template <typename F>
bool Go(std::string_view name, F&& body) {
  return Dispatch(name, Work(std::forward<F>(body)));
}

}  // namespace agent::runtime
