#include "platform/child_process.h"

#include <cerrno>

#include "platform/child_process_calls.h"

namespace agent::platform {

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<ChildProcess> AdoptChild(Pid pid, std::unique_ptr<ChildCalls> calls, Duration exit_grace) {
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(std::make_unique<ChildProcess::State>(pid, std::move(calls), exit_grace)));
}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->Ended()) state_->calls->EndAndCollect();
}

Pid ChildProcess::pid() const { return state_->pid; }

std::optional<ChildResult> ChildProcess::Wait(Duration timeout) { return WaitUntil(State::Clock::now() + timeout); }

ChildResult ChildProcess::Wait() { return *WaitUntil(std::nullopt); }

std::optional<ChildResult> ChildProcess::WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
  State& s = *state_;
  if (s.result) return s.result;
  ChildCalls& calls = *s.calls;
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (s.Ended() && !s.grace_end) s.grace_end = State::Clock::now() + s.grace;
    }
    // After the end the streams are read until they close, but a descendant that keeps one
    // open (a background job) holds the reader no longer than the grace period.
    const auto now = State::Clock::now();
    if (s.grace_end && !calls.StreamsOpen()) break;
    if (s.grace_end && now >= *s.grace_end) {
      // What is in the streams already is taken before they close, however late this wait
      // came: the child's own output written before its end belongs to the result.
      calls.AwaitAndRead(false, now);
      break;
    }
    if (!s.grace_end && deadline && now >= *deadline) return std::nullopt;
    calls.AwaitAndRead(!s.grace_end, s.grace_end ? s.grace_end : deadline);
  }
  calls.CloseStreams();
  ChildResult result;
  result.status = *s.status;
  result.stdout_text = std::move(calls.out.text());
  result.stderr_text = std::move(calls.err.text());
  result.stdout_truncated = calls.out.truncated();
  result.stderr_truncated = calls.err.truncated();
  calls.Finish(result);
  s.result = result;
  return result;
}

Result<void> ChildProcess::Kill() {
  std::lock_guard lock(state_->mutex);
  // A child that has ended is collected now, not after its streams are drained: its own exit
  // status stands, and a kill that comes too late fails instead of claiming an end it did not
  // cause.
  if (state_->Ended()) {
    return std::unexpected(Error{ESRCH, "process " + std::to_string(state_->pid) + " has already ended"});
  }
  return state_->calls->KillTree();
}

Result<ChildResult> ChildProcess::Run(const ChildSpec& launch, Duration timeout) {
  auto child = Start(launch);
  if (!child) return std::unexpected(child.error());
  if (auto done = (*child)->Wait(timeout)) return *done;
  auto killed = (*child)->Kill();
  // ESRCH: it ended by itself right at the limit, and its own result stands.
  if (!killed && killed.error().code != ESRCH) return std::unexpected(killed.error());
  ChildResult result = (*child)->Wait();
  result.timed_out = killed.has_value();
  return result;
}

}  // namespace agent::platform
