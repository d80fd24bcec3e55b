#include "platform/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace agent::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A query that hangs until the test opens the gate, then answers `value`.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> answered{false};
};

auto HangingQuery(std::shared_ptr<Gate> gate, int value) {
  return [gate, value]() -> Result<int> {
    gate->opened.wait();
    gate->answered = true;
    return value;
  };
}

bool WaitFor(const std::function<bool()>& done) {
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(QueryWithDeadline, AnswersWithinTheLimitPassThrough) {
  runtime::SystemThreads threads;
  const DeadlineOptions options{.pending = nullptr, .key = "", .start = GoOn(threads)};
  auto ok = QueryWithDeadline("ok", 30s, []() -> Result<int> { return 7; }, options);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto failed = QueryWithDeadline(
      "failed", 30s, []() -> Result<int> { return std::unexpected(Error{ENOENT, "gone"}); }, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ENOENT);
  EXPECT_EQ(failed.error().message, "gone");
}

TEST(QueryWithDeadline, AHangingQueryTimesOutAndIsNotStartedAgainWhileItHangs) {
  runtime::SystemThreads threads;
  auto pending = std::make_shared<PendingQueries>();
  auto gate = std::make_shared<Gate>();
  const DeadlineOptions options{.pending = pending, .key = "k", .start = GoOn(threads)};

  const auto began = Clock::now();
  auto late = QueryWithDeadline("slow", 50ms, HangingQuery(gate, 1), options);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ETIMEDOUT);
  EXPECT_EQ(late.error().message, "slow: no answer within 50 ms");
  EXPECT_GE(Clock::now() - began, 50ms);

  // The same key fails at once while the first query hangs; another key is not held up.
  auto busy = QueryWithDeadline("slow", 30s, HangingQuery(gate, 2), options);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, EBUSY);
  auto other = QueryWithDeadline("other", 30s, []() -> Result<int> { return 3; },
                                 {.pending = pending, .key = "other", .start = GoOn(threads)});
  ASSERT_TRUE(other);

  // Once the hanging query returns (its answer dropped), the key is free again.
  gate->open.set_value();
  ASSERT_TRUE(WaitFor([&] { return gate->answered.load(); }));
  std::optional<Result<int>> again;
  ASSERT_TRUE(WaitFor([&] {
    again = QueryWithDeadline("slow", 30s, []() -> Result<int> { return 4; }, options);
    return again->has_value();
  }));
  EXPECT_EQ(**again, 4);
}

TEST(QueryWithDeadline, RunsOnTheGivenStarterAndFreesTheKeyOfAQueryNeverStarted) {
  auto pending = std::make_shared<PendingQueries>();
  int started = 0;
  QueryStarter inline_starter = [&](std::string_view, std::function<void()> body) {
    ++started;
    body();
    return true;
  };
  auto r = QueryWithDeadline("inline", 30s, []() -> Result<int> { return 5; },
                             {.pending = pending, .key = "k", .start = inline_starter});
  ASSERT_TRUE(r);
  EXPECT_EQ(started, 1);

  // A starter that cannot start the task (the system refused a thread) drops the body: the call
  // fails at once, not at the end of its limit, and the key is not left taken.
  QueryStarter refusing = [](std::string_view, std::function<void()>) { return false; };
  const auto began = std::chrono::steady_clock::now();
  auto refused = QueryWithDeadline("refused", 30s, []() -> Result<int> { return 6; },
                                   {.pending = pending, .key = "k", .start = refusing});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EAGAIN);
  EXPECT_EQ(refused.error().message, "refused: no thread to run it");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << "waited for the limit";
  EXPECT_TRUE(pending->TryBegin("k"));
  pending->End("k");

  // Without a starter nothing runs, and the call fails as a refused one does.
  auto unstarted = QueryWithDeadline("unstarted", 30s, []() -> Result<int> { return 8; },
                                     {.pending = pending, .key = "k", .start = {}});
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().code, EAGAIN);
  EXPECT_TRUE(pending->TryBegin("k"));
}

}  // namespace
}  // namespace agent::platform
