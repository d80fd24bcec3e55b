#include "core/heartbeat/heartbeat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "runtime/task.h"
#include "support/endpoint_rig.h"
#include "support/fake_endpoint.h"
#include "support/log_capture.h"
#include "support/thread_refusal.h"

namespace agent::core::heartbeat {
namespace {

using namespace std::chrono_literals;
using agent::testing::EndpointRig;
using agent::testing::FakeEndpoint;
using agent::testing::kInstanceId;
using agent::testing::kProjectId;
using agent::testing::LogCapture;
using agent::testing::RecordedRequest;
using agent::testing::Reply;
using agent::testing::WaitFor;

constexpr auto kDeadline = 20s;

// What the version offers asked the download to do. Shared with the detached update tasks,
// which may outlive a test case.
struct Downloads {
  std::mutex mutex;
  std::vector<std::string> calls;  // "url|version|md5"
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

// The heartbeat tasks of one agent against a fake endpoint, with a 50 ms period.
class HeartbeatRig {
 public:
  HeartbeatRig()
      : endpoint_url_(rig.endpoint.BaseUrl()),
        heartbeat(HeartbeatDeps{.config = *rig.store,
                                .transport = *rig.transport,
                                .vyn_endpoint = [this] { return EndpointUrl(); },
                                .reload_vyn_config = [this](std::stop_token) { ++vyn_reloads; },
                                .update_agent =
                                    [d = downloads](const HBResponse& answer) {
                                      updateAgent(answer, [d](const std::string& url, const std::string& version,
                                                              const std::string& md5)
                                                              -> std::expected<void, std::string> {
                                        std::lock_guard lock(d->mutex);
                                        d->calls.push_back(url + "|" + version + "|" + md5);
                                        return std::unexpected("refused by the test");
                                      });
                                    },
                                .clock = rig.clock,
                                .threads = threads,
                                .timings = {.period = 50ms}},
                  channels) {}

  ~HeartbeatRig() {
    for (auto& task : tasks) task.RequestStop();
    tasks.clear();
  }

  void StartLoader() {
    tasks.emplace_back(threads, "loader", [this](std::stop_token stop) { heartbeat.LoadHbServicesDetails(stop); });
  }
  void StartProducerAndConsumer() {
    tasks.emplace_back(threads, "producer", [this](std::stop_token stop) { heartbeat.ProduceHeartBeat(stop); });
    tasks.emplace_back(threads, "consumer", [this](std::stop_token stop) { heartbeat.ConsumeHeartBeat(stop); });
  }

  // Nothing: the monitoring configuration has not loaded.
  std::optional<std::string> EndpointUrl() {
    std::lock_guard lock(url_mutex_);
    return endpoint_url_;
  }
  void SetEndpointUrl(std::optional<std::string> url) {
    std::lock_guard lock(url_mutex_);
    endpoint_url_ = std::move(url);
  }

  // Keeps the settings queue from filling up while a test waits for something else.
  void DrainSettings() {
    while (channels.chVynConfigChan.TryReceive()) {
    }
  }

  LogCapture logs;
  EndpointRig rig;
  // Every thread of the rig; a test may make it refuse some.
  agent::testing::ThreadRefusal threads;
  Channels channels;
  std::shared_ptr<Downloads> downloads = std::make_shared<Downloads>();
  std::atomic<int> vyn_reloads{0};

 private:
  std::mutex url_mutex_;
  std::optional<std::string> endpoint_url_;  // guarded by url_mutex_

 public:
  HeartBeat heartbeat;
  std::vector<runtime::Task> tasks;  // last: stopped and joined before everything they use
};

std::string StatusPath(const std::string& project) { return "/V1.0/" + project + "/agent-status"; }

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A heartbeat as the endpoint received it: signed, the exact compact JSON of a running record.
HBEntity CheckHeartbeatRequest(const RecordedRequest& r, std::int64_t not_before_ms) {
  EXPECT_EQ(r.method, "POST");
  EXPECT_TRUE(r.is_signed);
  EXPECT_TRUE(r.signature_valid) << r.signature_error;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(r.headers.Get("X-Project-Id"), kProjectId);
  auto hb = json::Decode<HBEntity>(r.body);
  EXPECT_TRUE(hb.has_value()) << r.body;
  if (!hb) return {};
  EXPECT_EQ(json::Encode(*hb), r.body);
  EXPECT_EQ(r.body, json::Encode(NewHBEntity(kInstanceId, StatusRunning, hb->TimeStamp, hb->MetaData.VYN.Detail)));
  // Whole seconds: a tick at 12:00:00.750 reports 12:00:00.000.
  EXPECT_EQ(hb->TimeStamp % 1000, 0) << hb->TimeStamp;
  EXPECT_GE(hb->TimeStamp, not_before_ms / 1000 * 1000);
  EXPECT_LE(hb->TimeStamp, NowMs());
  return *hb;
}

TEST(HeartbeatTasks, AnswersDecideWhatIsForwardedAndFetched) {
  const struct {
    const char* name;
    Reply reply;
    std::optional<std::string> forwarded;  // the settings text, or nothing forwarded
    spdlog::level::level_enum level;
    const char* log;
    const char* download;  // the download asked for, or null
  } cases[] = {
      {"supported version",
       {.status = 200, .body = R"({"version":"1.2.2","vyn_config":"{\"Enable\":true}","download_url":"http://x/p","md5":"ab"})"},
       "{\"Enable\":true}",
       spdlog::level::debug,
       "Agent version matches the version supported by server and do not need to update.",
       nullptr},
      {"empty answer",
       {.status = 200, .body = "{}"},
       "",
       spdlog::level::err,
       "Prepare UpdateAgent failed, hbResponse DownloadUrl is empty.",
       nullptr},
      {"offer without digest",
       {.status = 200, .body = R"({"version":"2.0.0","download_url":"http://127.0.0.1:1/agent_2.0.0.zip"})"},
       "",
       spdlog::level::err,
       "Prepare UpdateAgent failed, hbResponse Md5 is empty.",
       nullptr},
      {"offer of another version",
       {.status = 200,
        .body = R"({"version":"2.0.0","download_url":"http://127.0.0.1:1/agent_2.0.0.zip","md5":"AB12","vyn_config":"s"})"},
       "s",
       spdlog::level::err,
       "Download new package failed, err:refused by the test",
       "http://127.0.0.1:1/agent_2.0.0.zip|2.0.0|AB12"},
      {"older version",
       {.status = 200, .body = R"({"version":"1.2.1","download_url":"http://127.0.0.1:1/a.zip","md5":"cd"})"},
       "",
       spdlog::level::err,
       "Download new package failed, err:refused by the test",
       "http://127.0.0.1:1/a.zip|1.2.1|cd"},
      {"server error",
       {.status = 500, .body = "internal trouble"},
       std::nullopt,
       spdlog::level::err,
       "Failed to send heartbeat and the response code [500], response content is internal trouble",
       nullptr},
      {"undecodable answer",
       {.status = 200, .body = "not json"},
       std::nullopt,
       spdlog::level::err,
       "Failed to unmarshal response [not json].",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatRig hb;
    hb.rig.endpoint.SetReply(StatusPath(kProjectId), c.reply);
    const std::int64_t start_ms = NowMs();
    hb.StartProducerAndConsumer();

    if (c.forwarded) {
      auto text = hb.channels.chVynConfigChan.ReceiveFor(hb.rig.clock, kDeadline);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, *c.forwarded);
    }
    ASSERT_TRUE(WaitFor([&] { return hb.logs.Contains(c.level, c.log); }, kDeadline)) << hb.logs.Dump();
    if (!c.forwarded) {
      ASSERT_TRUE(WaitFor(
          [&] { return hb.logs.Contains("Failed to send heart beat, so current heartbeat entity is dismissed."); },
          kDeadline));
      EXPECT_FALSE(hb.channels.chVynConfigChan.TryReceive().has_value());
    }
    {
      std::lock_guard lock(hb.downloads->mutex);
      if (c.download) {
        ASSERT_FALSE(hb.downloads->calls.empty());
        EXPECT_EQ(hb.downloads->calls.front(), c.download);
      } else {
        EXPECT_TRUE(hb.downloads->calls.empty());
      }
    }

    const auto requests = hb.rig.endpoint.Requests();
    ASSERT_FALSE(requests.empty());
    // Nothing but heartbeats: a supported version or a refused offer fetches no package.
    for (const auto& r : requests) EXPECT_EQ(r.path, StatusPath(kProjectId));
    const HBEntity first = CheckHeartbeatRequest(requests.front(), start_ms);
    EXPECT_EQ(first.MetaData.VYN.Detail, "");
    EXPECT_FALSE(hb.logs.Contains("Success to send agent signal heartbeat."));
  }
}

TEST(HeartbeatTasks, EachHeartbeatReadsBothConfigurationsAnew) {
  HeartbeatRig hb;
  FakeEndpoint second;
  second.AddCredential(agent::testing::kAccess, agent::testing::kSecret);
  hb.StartProducerAndConsumer();
  ASSERT_TRUE(WaitFor(
      [&] {
        hb.DrainSettings();
        return hb.rig.endpoint.CountTo(StatusPath(kProjectId)) > 0 && hb.vyn_reloads > 0;
      },
      kDeadline));

  // A new project in conf.json and a new monitoring endpoint reach the next heartbeats.
  hb.rig.dir.Write("conf.json", agent::testing::GeneralConf("proj-two"));
  hb.SetEndpointUrl(second.BaseUrl());
  ASSERT_TRUE(WaitFor(
      [&] {
        hb.DrainSettings();
        return second.CountTo(StatusPath("proj-two")) > 0;
      },
      kDeadline));
  const auto r = second.RequestsTo(StatusPath("proj-two")).front();
  EXPECT_TRUE(r.signature_valid) << r.signature_error;
  EXPECT_EQ(r.headers.Get("X-Project-Id"), "proj-two");
}

TEST(HeartbeatTasks, ServiceDetailGoesIntoTheNextHeartbeatOnly) {
  HeartbeatRig hb;
  hb.StartLoader();
  ASSERT_TRUE(hb.channels.servicesChData.Send({.Service = "other", .Detail = "ignored"}));
  ASSERT_TRUE(hb.channels.servicesChData.Send({.Service = "VYN", .Detail = "detail-1"}));
  ASSERT_TRUE(WaitFor([&] { return hb.heartbeat.VynDetails() == "detail-1"; }, kDeadline));
  EXPECT_TRUE(hb.logs.Contains(spdlog::level::warn, "Return service [other] not matched. "));

  hb.StartProducerAndConsumer();
  ASSERT_TRUE(WaitFor(
      [&] {
        hb.DrainSettings();
        return hb.rig.endpoint.CountTo(StatusPath(kProjectId)) >= 2;
      },
      kDeadline));
  const auto requests = hb.rig.endpoint.RequestsTo(StatusPath(kProjectId));
  const auto first = json::Decode<HBEntity>(requests[0].body);
  const auto second = json::Decode<HBEntity>(requests[1].body);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->MetaData.VYN.Detail, "detail-1");
  EXPECT_EQ(second->MetaData.VYN.Detail, "");
  EXPECT_EQ(hb.heartbeat.VynDetails(), "");
}

TEST(HeartbeatTasks, SignalReportLogsItsOutcomeAndUsesNothingOfTheAnswer) {
  const struct {
    const char* name;
    bool listening;
    Reply reply;
    spdlog::level::level_enum level;
    const char* log;
  } cases[] = {
      {"accepted", true, {.status = 200, .body = R"({"version":"9.9.9","vyn_config":"s","download_url":"http://x/p","md5":"ab"})"},
       spdlog::level::info, "Success to send agent signal heartbeat."},
      {"refused", true, {.status = 403, .body = "denied"}, spdlog::level::err, "Failed to send agent signal heartbeat."},
      {"nothing listening", false, {}, spdlog::level::err, "Failed to send agent signal heartbeat."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatRig hb;
    hb.rig.endpoint.SetReply(StatusPath(kProjectId), c.reply);
    if (!c.listening) hb.SetEndpointUrl("http://127.0.0.1:1");
    const std::int64_t now = NowMs();
    hb.heartbeat.SendSignalHeartBeat(NewHBEntity(kInstanceId, StatusStopped, now, ""));
    EXPECT_TRUE(hb.logs.Contains(c.level, c.log)) << hb.logs.Dump();
    EXPECT_FALSE(hb.channels.chVynConfigChan.TryReceive().has_value());
    EXPECT_EQ(hb.downloads->Count(), 0u);
    if (c.listening) {
      const auto requests = hb.rig.endpoint.RequestsTo(StatusPath(kProjectId));
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_TRUE(requests[0].signature_valid) << requests[0].signature_error;
      EXPECT_EQ(requests[0].body, json::Encode(NewHBEntity(kInstanceId, StatusStopped, now, "")));
    } else {
      EXPECT_TRUE(hb.logs.Contains(spdlog::level::err, "Failed to request for server, error is "));
    }
  }

  // Without a monitoring endpoint nothing is posted, and the report fails once.
  HeartbeatRig hb;
  hb.SetEndpointUrl(std::nullopt);
  hb.heartbeat.SendSignalHeartBeat(NewHBEntity(kInstanceId, StatusUpgrading, NowMs(), ""));
  EXPECT_EQ(hb.logs.Count(spdlog::level::err, "Failed to send agent signal heartbeat."), 1u) << hb.logs.Dump();
  EXPECT_TRUE(hb.rig.endpoint.Requests().empty());
}

constexpr const char* kOffer =
    R"({"version":"2.0.0","download_url":"http://127.0.0.1:1/agent_2.0.0.zip","md5":"AB12","vyn_config":"s"})";

TEST(HeartbeatTasks, RefusedUpdateTaskDropsOnlyThatOffer) {
  HeartbeatRig hb;
  auto& refusal = hb.threads;
  hb.rig.endpoint.SetReply(StatusPath(kProjectId), {.status = 200, .body = kOffer});
  refusal.Refuse(2, "updateAgent");
  hb.StartProducerAndConsumer();
  // The heartbeats go on, and the offers after the refused ones are acted on.
  ASSERT_TRUE(WaitFor(
      [&] {
        hb.DrainSettings();
        return refusal.Left() == 0 && hb.downloads->Count() >= 2;
      },
      kDeadline))
      << hb.logs.Dump();
  EXPECT_EQ(hb.logs.Count(spdlog::level::err, "Failed to start task updateAgent, error is "), 2u);
  EXPECT_GE(hb.rig.endpoint.CountTo(StatusPath(kProjectId)), 4u);
}

// A version offer whose download has not ended is not joined by the offers of later heartbeats:
// one download at a time, the next one at the first heartbeat after it ended.
TEST(HeartbeatTasks, OneVersionOfferAtATime) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int calls = 0;    // guarded by mutex
    int running = 0;  // guarded by mutex
    int most = 0;     // guarded by mutex
  };
  auto gate = std::make_shared<Gate>();
  struct Rig {
    std::shared_ptr<Gate> gate_;
    agent::testing::EndpointRig rig;
    Channels channels;
    HeartBeat heartbeat;
    std::vector<runtime::Task> tasks;
    explicit Rig(std::shared_ptr<Gate> gate)
        : gate_(gate),
          heartbeat(HeartbeatDeps{.config = *rig.store,
                                  .transport = *rig.transport,
                                  .vyn_endpoint = [this] { return rig.endpoint.BaseUrl(); },
                                  .reload_vyn_config = {},
                                  .update_agent =
                                      [gate](const HBResponse&) {
                                        std::unique_lock lock(gate->mutex);
                                        ++gate->calls;
                                        gate->most = std::max(gate->most, ++gate->running);
                                        gate->cv.wait_for(lock, kDeadline, [&] { return gate->open; });
                                        --gate->running;
                                      },
                                  .clock = rig.clock,
                                  .threads = rig.threads,
                                  .timings = {.period = 20ms}},
                    channels) {
      rig.endpoint.SetReply(StatusPath(kProjectId), {.status = 200, .body = kOffer});
      tasks.emplace_back(rig.threads, "producer", [this](std::stop_token stop) { heartbeat.ProduceHeartBeat(stop); });
      tasks.emplace_back(rig.threads, "consumer", [this](std::stop_token stop) { heartbeat.ConsumeHeartBeat(stop); });
    }
    ~Rig() {
      {
        std::lock_guard lock(gate_->mutex);
        gate_->open = true;
      }
      gate_->cv.notify_all();
      for (auto& task : tasks) task.RequestStop();
      tasks.clear();
    }
  };
  LogCapture logs;
  Rig rig(gate);
  const auto drain_and = [&](auto condition) {
    return WaitFor(
        [&] {
          while (rig.channels.chVynConfigChan.TryReceive()) {
          }
          return condition();
        },
        kDeadline);
  };
  const auto calls = [&] {
    std::lock_guard lock(gate->mutex);
    return gate->calls;
  };
  ASSERT_TRUE(drain_and([&] { return calls() == 1; }));
  const std::size_t answered = rig.rig.endpoint.CountTo(StatusPath(kProjectId));
  ASSERT_TRUE(drain_and([&] { return rig.rig.endpoint.CountTo(StatusPath(kProjectId)) >= answered + 5; }));
  EXPECT_EQ(calls(), 1) << "later offers joined the running one";
  EXPECT_TRUE(logs.Contains(spdlog::level::debug, "Version offer of this heartbeat skipped")) << logs.Dump();
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(drain_and([&] { return calls() >= 3; }));
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->most, 1);
}

// Teardown waits for a running version offer task: what the offer uses belongs to the owner of
// the heartbeat and goes with it.
TEST(HeartbeatTasks, TeardownWaitsForARunningUpdate) {
  struct Probe {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool finished = false;
    bool owner_gone = false;
    bool saw_owner_gone = false;
  };
  auto probe = std::make_shared<Probe>();
  // Destroyed right after the heartbeat tasks, before what they were given.
  struct OwnerPart {
    std::shared_ptr<Probe> probe;
    ~OwnerPart() {
      std::lock_guard lock(probe->mutex);
      probe->owner_gone = true;
      probe->cv.notify_all();
    }
  };
  struct Rig {
    agent::testing::EndpointRig rig;
    Channels channels;
    OwnerPart part;
    HeartBeat heartbeat;
    std::vector<runtime::Task> tasks;
    explicit Rig(std::shared_ptr<Probe> probe)
        : part{probe},
          heartbeat(HeartbeatDeps{.config = *rig.store,
                                  .transport = *rig.transport,
                                  .vyn_endpoint = [this] { return rig.endpoint.BaseUrl(); },
                                  .reload_vyn_config = {},
                                  .update_agent =
                                      [probe](const HBResponse&) {
                                        std::unique_lock lock(probe->mutex);
                                        if (probe->started) return;
                                        probe->started = true;
                                        probe->cv.notify_all();
                                        // Long enough for a teardown that does not wait to get past
                                        // the owner's part.
                                        probe->cv.wait_for(lock, 500ms, [&] { return probe->owner_gone; });
                                        probe->saw_owner_gone = probe->owner_gone;
                                        probe->finished = true;
                                      },
                                  .clock = rig.clock,
                                  .threads = rig.threads,
                                  .timings = {.period = 20ms}},
                    channels) {
      rig.endpoint.SetReply(StatusPath(kProjectId), {.status = 200, .body = kOffer});
      tasks.emplace_back(rig.threads, "producer", [this](std::stop_token stop) { heartbeat.ProduceHeartBeat(stop); });
      tasks.emplace_back(rig.threads, "consumer", [this](std::stop_token stop) { heartbeat.ConsumeHeartBeat(stop); });
    }
    ~Rig() {
      for (auto& task : tasks) task.RequestStop();
      tasks.clear();
    }
  };
  auto rig = std::make_unique<Rig>(probe);
  {
    std::unique_lock lock(probe->mutex);
    ASSERT_TRUE(probe->cv.wait_for(lock, kDeadline, [&] { return probe->started; }));
  }
  rig.reset();
  std::lock_guard lock(probe->mutex);
  EXPECT_TRUE(probe->finished);
  EXPECT_FALSE(probe->saw_owner_gone);
}

}  // namespace
}  // namespace agent::core::heartbeat
