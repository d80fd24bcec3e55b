#pragma once

// The seam between the rules every child process follows (child_process.cc: the wait with its
// deadline, the grace period after the end, the kill that comes too late, the result) and the
// calls into one system that carry them out (linux/ and windows/child_process.cc). Only the
// platform layer includes it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/child_process.h"

namespace agent::platform {

// One output stream of a child as the agent keeps it: the first `limit` bytes. What comes
// beyond is still read, so the child never blocks on a full pipe, and dropped.
class OutputCapture {
 public:
  explicit OutputCapture(std::size_t limit) : limit_(limit) {}

  void Append(std::string_view data) {
    const std::size_t room = limit_ > text_.size() ? limit_ - text_.size() : 0;
    text_.append(data.substr(0, room));
    if (data.size() > room) truncated_ = true;
  }

  std::size_t limit() const { return limit_; }
  std::string& text() { return text_; }
  bool& truncated() { return truncated_; }

 private:
  std::size_t limit_;
  std::string text_;
  bool truncated_ = false;
};

// What one system does for one started child. The shared rules call it from the thread that
// waits, except Collect and KillTree, which Kill also calls from any thread; the rules
// serialise every call of those two.
class ChildCalls {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChildCalls(std::size_t output_limit) : out(output_limit), err(output_limit) {}
  virtual ~ChildCalls() = default;
  ChildCalls(const ChildCalls&) = delete;
  ChildCalls& operator=(const ChildCalls&) = delete;

  // The exit status once the child has ended, collected from the system (reaped on Linux) so
  // that it is never asked again; absent while it runs. Never blocks.
  virtual std::optional<ExitStatus> Collect() = 0;
  // Ends the child and everything it started, by force.
  virtual Result<void> KillTree() = 0;
  // Ends a child that still runs as the last owner lets go of it, and waits for its end.
  virtual void EndAndCollect() = 0;

  // Whether one of the output streams is still open (its writers have not all closed it).
  virtual bool StreamsOpen() const = 0;
  // Sleeps until output arrives, the child ends (when `watch_end`) or `wake` comes (absent: no
  // limit), then reads whatever is there into `out` and `err` without blocking.
  virtual void AwaitAndRead(bool watch_end, std::optional<Clock::time_point> wake) = 0;
  // Closes the agent's ends of the streams: descendants that still hold them get a broken pipe
  // at their next write.
  virtual void CloseStreams() = 0;
  // The system's last touch on a finished result, once, before anyone sees it.
  virtual void Finish(ChildResult& result) = 0;

  OutputCapture out;
  OutputCapture err;
};

struct ChildProcess::State {
  using Clock = ChildCalls::Clock;

  State(Pid child_pid, std::unique_ptr<ChildCalls> child_calls, Duration exit_grace)
      : pid(child_pid), grace(exit_grace), calls(std::move(child_calls)) {}

  // Whether the child has ended, collecting its status the first time. Call with `mutex` held.
  bool Ended() {
    if (!status) status = calls->Collect();
    return status.has_value();
  }

  const Pid pid;
  const Duration grace;
  const std::unique_ptr<ChildCalls> calls;

  std::mutex mutex;  // guards `status` and the calls into the system that Kill makes
  std::optional<ExitStatus> status;
  std::optional<Clock::time_point> grace_end;  // set when the end was seen
  std::optional<ChildResult> result;
};

// A ChildProcess for a child that `calls` started as `pid`: the end of every system's Start.
std::unique_ptr<ChildProcess> AdoptChild(Pid pid, std::unique_ptr<ChildCalls> calls, Duration exit_grace);

}  // namespace agent::platform
