#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/simulated_clock.h"

namespace agent::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, FifoOrderAndNonBlockingForms) {
  Channel<int> ch(2);
  EXPECT_FALSE(ch.TryReceive().has_value());
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3)) << "full channel must refuse a non-blocking send";
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(ChannelTest, ReceiveForTimesOutThenSeesLateValue) {
  testing::SimulatedClock clock;
  Channel<int> ch(1);
  std::atomic<int> outcome = 0;  // 0 waiting, 1 timed out, 2 received
  std::jthread receiver([&] { outcome = ch.ReceiveFor(clock, 20s).has_value() ? 2 : 1; });
  ASSERT_TRUE(clock.Step(19s));
  EXPECT_EQ(outcome, 0) << "the time-out has not passed";
  clock.Advance(1s);
  receiver.join();
  EXPECT_EQ(outcome, 1);

  std::jthread sender([&] {
    ASSERT_TRUE(clock.AwaitIdle());
    ch.Send(7);
  });
  EXPECT_EQ(ch.ReceiveFor(clock, 30s), 7) << "a value ends the wait before its time-out";
}

TEST(ChannelTest, CloseWakesBlockedReceiversAndSenders) {
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(0));
  std::atomic<int> woken = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (!empty.Receive().has_value()) ++woken;
    });
    waiters.emplace_back([&] {
      if (!full.Send(1)) ++woken;
    });
  }
  empty.Close();
  full.Close();
  waiters.clear();  // joins
  EXPECT_EQ(woken, 6);
  // What was queued before the close is still delivered, once.
  EXPECT_EQ(full.Receive(), 0);
  EXPECT_FALSE(full.Receive().has_value());
  EXPECT_FALSE(full.Send(2));
}

TEST(ChannelTest, StopRequestEndsBlockedSendAndReceive) {
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(0));
  Channel<int> empty(1);
  std::stop_source stop;
  std::atomic<int> gave_up = 0;
  {
    std::jthread sender([&] { gave_up += !full.Send(1, stop.get_token()); });
    std::jthread receiver([&] { gave_up += !empty.Receive(stop.get_token()).has_value(); });
    stop.request_stop();
  }
  EXPECT_EQ(gave_up, 2);
  EXPECT_EQ(full.Size(), 1u);
}

TEST(ChannelTest, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
  Channel<int> ch(3);
  std::vector<std::vector<int>> got(kConsumers);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        while (auto v = ch.Receive()) got[c].push_back(*v);
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int k = 0; k < kPerProducer; ++k) ASSERT_TRUE(ch.Send(p * kPerProducer + k));
        });
      }
    }
    ch.Close();
  }
  std::vector<int> all;
  for (const auto& g : got) {
    // Each producer's values reach any one consumer in the order they were sent.
    std::vector<int> last(kProducers, -1);
    for (int v : g) {
      EXPECT_GT(v, last[v / kPerProducer]);
      last[v / kPerProducer] = v;
    }
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace agent::runtime
