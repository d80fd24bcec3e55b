// The rules every child follows whatever the system, driven through a scripted system: no
// process is started, and no test waits for time to pass.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/child_process.h"
#include "platform/child_process_calls.h"

namespace agent::platform {
namespace {

using namespace std::chrono_literals;
using Clock = ChildCalls::Clock;

// What the rules asked of the system, kept beyond the life of the ChildProcess.
struct CallLog {
  int kills = 0;
  int end_and_collects = 0;
  int close_streams = 0;
  int finishes = 0;
  std::vector<bool> watch_end;  // of each AwaitAndRead
  std::vector<std::optional<Clock::time_point>> wakes;
};

// A child whose life is a script: each AwaitAndRead runs the next step (output that arrives, the
// end, streams that close); Collect reports the end once a step has set it.
class ScriptedChild final : public ChildCalls {
 public:
  using Step = std::function<void(ScriptedChild&)>;

  ScriptedChild(std::shared_ptr<CallLog> log, std::size_t limit, std::deque<Step> steps)
      : ChildCalls(limit), log_(std::move(log)), steps_(std::move(steps)) {}

  std::optional<ExitStatus> ended;
  bool streams_open = true;
  Result<void> kill_result = {};

  std::optional<ExitStatus> Collect() override { return ended; }
  Result<void> KillTree() override {
    ++log_->kills;
    if (kill_result) ended = ExitStatus{.exited = false, .signal = 9};
    return kill_result;
  }
  void EndAndCollect() override { ++log_->end_and_collects; }
  bool StreamsOpen() const override { return streams_open; }
  void AwaitAndRead(bool watch_end, std::optional<Clock::time_point> wake) override {
    log_->watch_end.push_back(watch_end);
    log_->wakes.push_back(wake);
    if (steps_.empty()) {
      ADD_FAILURE() << "the rules waited once more than the script has steps";
      ended = ExitStatus{};
      streams_open = false;
      return;
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    step(*this);
  }
  void CloseStreams() override {
    ++log_->close_streams;
    streams_open = false;
  }
  void Finish(ChildResult& result) override {
    ++log_->finishes;
    result.stdout_text += "|finished";
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::deque<Step> steps_;
};

struct Scripted {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  ScriptedChild* calls = nullptr;  // owned by `child`
  std::unique_ptr<ChildProcess> child;
};

Scripted Start(std::deque<ScriptedChild::Step> steps, Duration grace, std::size_t limit = 8192) {
  Scripted s;
  auto calls = std::make_unique<ScriptedChild>(s.log, limit, std::move(steps));
  s.calls = calls.get();
  s.child = AdoptChild(42, std::move(calls), grace);
  return s;
}

ScriptedChild::Step Writes(std::string out, std::string err = {}) {
  return [out, err](ScriptedChild& c) {
    c.out.Append(out);
    c.err.Append(err);
  };
}
ScriptedChild::Step Exits(int code) {
  return [code](ScriptedChild& c) { c.ended = ExitStatus{.exited = true, .code = code}; };
}
ScriptedChild::Step ClosesStreams() {
  return [](ScriptedChild& c) { c.streams_open = false; };
}

TEST(ChildProcessRules, ResultKeepsTheFirstBytesOfEachStreamAndIsBuiltOnce) {
  auto s = Start({Writes("0123", "ab"), Writes("456789", "cd"), Exits(3), ClosesStreams()}, 1h, 6);
  ChildResult result = s.child->Wait();
  EXPECT_EQ(result.status.code, 3);
  EXPECT_TRUE(result.status.exited);
  EXPECT_EQ(result.stdout_text, "012345|finished");
  EXPECT_TRUE(result.stdout_truncated);
  EXPECT_EQ(result.stderr_text, "abcd");
  EXPECT_FALSE(result.stderr_truncated);
  EXPECT_FALSE(result.timed_out);
  // Later waits give the same result without asking the system again.
  EXPECT_EQ(s.child->Wait(0ms)->stdout_text, result.stdout_text);
  EXPECT_EQ(s.child->Wait().status.code, 3);
  EXPECT_EQ(s.log->finishes, 1);
  EXPECT_EQ(s.log->close_streams, 1);
  EXPECT_EQ(s.log->wakes.size(), 4u);
}

TEST(ChildProcessRules, AWaitThatReachesItsDeadlineLeavesTheChildRunning) {
  auto s = Start({}, 1h);
  EXPECT_FALSE(s.child->Wait(0ms).has_value());
  EXPECT_TRUE(s.log->wakes.empty()) << "a deadline that has passed is not waited for";
  EXPECT_EQ(s.log->kills, 0);
  EXPECT_EQ(s.log->close_streams, 0);
  // The child goes on, and a later wait gives its result.
  s.calls->ended = ExitStatus{.exited = true, .code = 0};
  s.calls->streams_open = false;
  EXPECT_TRUE(s.child->Wait().status.Success());
  EXPECT_EQ(s.log->end_and_collects, 0);
}

TEST(ChildProcessRules, WaitsForTheDeadlineWhileTheChildRuns) {
  auto s = Start({Writes("x"), Exits(0), ClosesStreams()}, 1h);
  const auto deadline_after = Clock::now() + 1h;
  auto result = s.child->Wait(1h);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(s.log->wakes.size(), 3u);
  // Before the end: wake at the deadline and watch for the end; after it: wake at the end of
  // the grace period, and only output matters.
  EXPECT_TRUE(s.log->watch_end[0]);
  EXPECT_TRUE(s.log->watch_end[1]);
  EXPECT_FALSE(s.log->watch_end[2]);
  ASSERT_TRUE(s.log->wakes[0].has_value());
  EXPECT_GE(*s.log->wakes[0], deadline_after);
  ASSERT_TRUE(s.log->wakes[2].has_value());
  EXPECT_GE(*s.log->wakes[2], deadline_after) << "the grace period is an hour";
}

TEST(ChildProcessRules, OutputAfterTheEndIsReadUntilTheStreamsClose) {
  auto s = Start({Exits(0), Writes("late"), ClosesStreams()}, 1h);
  ChildResult result = s.child->Wait();
  EXPECT_EQ(result.stdout_text, "late|finished");
}

TEST(ChildProcessRules, ADescendantHoldingTheStreamsHoldsTheReaderOnlyForTheGracePeriod) {
  // Grace 0: the grace period is over as soon as the end is seen. The streams stay open (a
  // background job holds them); what they hold already is still taken, without waiting, and
  // then the rules close them.
  auto s = Start({Writes("hi"), Exits(0), Writes(" there")}, 0ms);
  ChildResult result = s.child->Wait(1h).value();
  EXPECT_EQ(result.stdout_text, "hi there|finished");
  EXPECT_EQ(s.log->close_streams, 1);
  EXPECT_FALSE(s.calls->streams_open);
  ASSERT_EQ(s.log->wakes.size(), 3u);
  EXPECT_FALSE(s.log->watch_end[2]);
  ASSERT_TRUE(s.log->wakes[2].has_value());
  EXPECT_LE(*s.log->wakes[2], Clock::now()) << "the last read does not wait";
}

TEST(ChildProcessRules, OutputBufferedBeforeAnEndSeenLateIsKept) {
  // The child ended before anyone waited, and its output sits in the pipe.
  auto s = Start({Writes("buffered")}, 0ms);
  s.calls->ended = ExitStatus{.exited = true, .code = 0};
  EXPECT_EQ(s.child->Wait().stdout_text, "buffered|finished");
}

TEST(ChildProcessRules, AKillEndsARunningChildAndFailsOnceItHasEnded) {
  {
    auto s = Start({ClosesStreams()}, 1h);
    ASSERT_TRUE(s.child->Kill());
    EXPECT_EQ(s.log->kills, 1);
    EXPECT_EQ(s.child->Wait().status.signal, 9);
    auto again = s.child->Kill();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ESRCH);
    EXPECT_EQ(again.error().message, "process 42 has already ended");
    EXPECT_EQ(s.log->kills, 1);
  }
  {
    // Ended, not yet waited for, streams still open: the kill is too late and the child's own
    // status stands.
    auto s = Start({ClosesStreams()}, 1h);
    s.calls->ended = ExitStatus{.exited = true, .code = 3};
    auto killed = s.child->Kill();
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().code, ESRCH);
    EXPECT_EQ(s.log->kills, 0);
    EXPECT_EQ(s.child->Wait().status.code, 3);
  }
  {
    // The system's refusal comes back as it is.
    auto s = Start({}, 1h);
    s.calls->kill_result = std::unexpected(Error{EPERM, "kill process group 42: Operation not permitted"});
    auto killed = s.child->Kill();
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().code, EPERM);
    s.calls->ended = ExitStatus{.exited = true};
  }
}

TEST(ChildProcessRules, TheLastOwnerEndsOnlyAChildThatStillRuns) {
  const struct {
    const char* name;
    bool ended;
    int end_and_collects;
  } cases[] = {{"running", false, 1}, {"ended", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Start({}, 1h);
    if (c.ended) s.calls->ended = ExitStatus{.exited = true};
    auto log = s.log;
    s.child.reset();
    EXPECT_EQ(log->end_and_collects, c.end_and_collects);
  }
}

}  // namespace
}  // namespace agent::platform
