#include "vyn/service/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "support/endpoint_rig.h"
#include "platform/environment.h"
#include "support/latch.h"
#include "support/log_capture.h"
#include "support/simulated_clock.h"
#include "support/thread_refusal.h"
#include "vyn/model/naming.h"
#include "vyn/service/fake_process_table.h"
#include "vyn/service/fake_processes.h"
#include "vyn/service/process_inventory.h"

namespace agent::vyn::service {
namespace {

using namespace std::chrono_literals;
using agent::testing::LogCapture;
using agent::testing::WaitFor;
using nlohmann::json;
using agent::testing::EndpointRig;
using testing::FakeProcesses;

runtime::VynTimings FastTimings(runtime::Duration tick = 20ms) {
  runtime::VynTimings t;
  t.start_delay = 10ms;
  t.tick = tick;
  t.detail_tick = tick;
  t.collector_limit = 300ms;
  t.process_cpu_interval = 10ms;
  t.process_query_limit = 1s;
  t.config_retry = 10ms;
  return t;
}

// Everything one in-process monitoring service needs, torn down in reverse order.
struct ServiceRig {
  using MakeCollectors = std::function<std::shared_ptr<CollectorSet>(config::ConfigStore&)>;

  ServiceRig(const std::string& general_fields, const std::string& vyn_fields, const MakeCollectors& collectors,
             runtime::VynTimings timings, platform::Processes* procs = nullptr, ServiceExtensions extensions = {},
             runtime::Clock* clock = nullptr)
      : rig(agent::testing::MonitoringEndpoint(general_fields)) {
    rig.dir.Write(config::kConfigFileName,
                  "{\"Endpoint\":\"" + rig.endpoint.BaseUrl() + "\"" + (vyn_fields.empty() ? "" : "," + vyn_fields) + "}");
    service = std::make_unique<Service>(ServiceDeps{.general_config = *rig.store,
                                                    .vyn_config = vyn_config,
                                                    .transport = rig.Http(),
                                                    .channels = channels,
                                                    .processes = procs ? *procs : fake_processes,
                                                    .collectors = collectors(vyn_config),
                                                    .clock = clock ? *clock : rig.clock,
                                                    .threads = threads,
                                                    .timings = timings,
                                                    .extensions = std::move(extensions)});
  }
  ~ServiceRig() { service.reset(); }

  std::vector<json> Posts(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : rig.endpoint.RequestsTo(rig.Path(path))) out.push_back(json::parse(r.body));
    return out;
  }

  EndpointRig rig;
  config::ConfigStore vyn_config{rig.dir.Path(), rig.clock, rig.files, 10ms};
  core::heartbeat::Channels channels;
  FakeProcesses fake_processes;
  // Every thread of the service; a test may make it refuse some.
  agent::testing::ThreadRefusal threads;
  std::unique_ptr<Service> service;
};

// "proc_" + 32 hex digits + "_cpu" and the like.
bool IsProcessLegacyTwin(const std::string& name) {
  if (!name.starts_with("proc_") || name.size() < 5 + 32 + 1) return false;
  return name.find_first_not_of("0123456789abcdef", 5) == 5 + 32 && name[5 + 32] == '_';
}

// Values by metric name (the plain name, or the origin name of a hashed record); legacy twins
// are left out.
std::map<std::string, double> ValuesOf(const json& records) {
  std::map<std::string, double> out;
  if (records.is_null()) return out;
  for (const auto& r : records) {
    const auto& metric = r["metric"];
    const std::string name = metric.contains("extra_info") ? metric["extra_info"]["origin_metric_name"].get<std::string>()
                                                           : metric["metric_name"].get<std::string>();
    if (IsProcessLegacyTwin(name)) continue;
    out[name] = r["value"].get<double>();
  }
  return out;
}

bool TwoDecimals(double v) { return std::abs(v * 100 - std::round(v * 100)) < 1e-6; }

TEST(MetricService, HostWindowsPostOnceEachWithTheHostMetrics) {
  auto stats = platform::NewSystemStats();
  runtime::SystemThreads host_threads;
  auto processes = platform::NewProcesses(host_threads);
  auto volumes = platform::NewVolumes(host_threads);
  runtime::SystemClock host_clock;
  // Ticks over a second apart, so the network interval (whole uptime seconds) is never 0.
  const auto timings = FastTimings(1100ms);
  ServiceRig s(
      "", "", [&](config::ConfigStore&) { return NewCollectorSet(*stats, *processes, *volumes, host_clock, timings); }, timings,
      processes.get());
  s.service->Init();
  s.service->Start();

  ASSERT_TRUE(WaitFor([&] { return s.rig.endpoint.CountTo(s.rig.Path("/metric-data")) >= 3; }, 30s));
  s.service.reset();

  const auto requests = s.rig.endpoint.RequestsTo(s.rig.Path("/metric-data"));
  const auto posts = s.Posts("/metric-data");
  for (std::size_t w = 0; w < posts.size(); ++w) {
    SCOPED_TRACE("window " + std::to_string(w + 1));
    EXPECT_TRUE(requests[w].signature_valid) << requests[w].signature_error;
    ASSERT_TRUE(posts[w].is_array());
    for (const auto& r : posts[w]) {
      EXPECT_EQ(r["ttl"], 172800);
      EXPECT_EQ(r["collect_time"].get<int64_t>() % 60000, 0);
      EXPECT_TRUE(TwoDecimals(r["value"].get<double>())) << r.dump();
      EXPECT_EQ(r["metric"]["dimensions"][0]["value"], agent::testing::kInstanceId);
    }
    const auto values = ValuesOf(posts[w]);
    EXPECT_TRUE(values.contains("mem_usedPercent"));
    EXPECT_TRUE(values.contains("disk_free"));
    EXPECT_GT(values.at("disk_usedPercent"), 0);
    EXPECT_GT(values.at("proc_total_count"), 0);
    for (const char* name : {"cpu_usage", "net_bitSent", "net_bitRecv", "net_packetSent", "net_packetRecv"}) {
      // Rates need a previous sample, which the first window does not have.
      EXPECT_EQ(values.contains(name), w > 0) << name;
    }
  }
  EXPECT_EQ(s.rig.endpoint.CountTo(s.rig.Path("/detailed-metric-data")), 0u);
}

// Fake collectors with known values. Collector 0 gives cpu_usage = tick + 0.456; collector 1
// gives mem_usedPercent 10 except on the third tick of every six, when it gives nothing.
// After `last_tick` calls it switches monitoring off, so the test knows how many ticks counted.
struct CountingCollectors {
  explicit CountingCollectors(int last_tick) : last_tick(last_tick) {}

  std::shared_ptr<CollectorSet> Make(config::ConfigStore& store) {
    auto set = std::make_shared<CollectorSet>();
    set->system.push_back([this, &store](int64_t t) -> model::InputMetricPtr {
      const int n = ++calls;
      if (n == last_tick) store.Update([](config::VYNConfig& c) { c.Enable = false; });
      return std::make_shared<model::InputMetric>(
          model::InputMetric{t, "cpu", {{.MetricName = "cpu_usage", .MetricValue = n + 0.456}}});
    });
    set->system.push_back([this](int64_t t) -> model::InputMetricPtr {
      if (calls % 6 == 3) return nullptr;
      return std::make_shared<model::InputMetric>(
          model::InputMetric{t, "mem", {{.MetricName = "mem_usedPercent", .MetricValue = 10}}});
    });
    set->system.push_back([](int64_t) -> model::InputMetricPtr { return nullptr; });  // never reports
    set->specified = [](const std::vector<std::string>& lines, int64_t t) -> model::InputMetricPtr {
      auto m = std::make_shared<model::InputMetric>(model::InputMetric{t, "cmdline", {}});
      for (const auto& l : lines) {
        m->Data.push_back({.MetricName = "proc_specified_count",
                           .MetricValue = 2,
                           .MetricPrefix = model::GenerateHashIDByPname(l),
                           .CustomProcName = l});
      }
      return m;
    };
    return set;
  }

  const int last_tick;
  std::atomic<int> calls{0};
};

TEST(MetricService, DetailModePostsEveryTickAndAveragesSixTicksPerWindow) {
  CountingCollectors collectors(12);
  agent::testing::SimulatedClock clock;
  const auto timings = FastTimings();
  ServiceRig s("\"DetailMonitorEnable\":true", "\"specified_procs\":[\"java\"]",
               [&](config::ConfigStore& store) { return collectors.Make(store); }, timings, nullptr, {}, &clock);
  LogCapture logs;
  s.service->Init();
  s.service->Start();
  ASSERT_TRUE(clock.Step(timings.start_delay));
  // Monitoring is off after tick 12: the later ticks collect and post nothing.
  for (int tick = 1; tick <= 15; ++tick) {
    ASSERT_TRUE(clock.Step(timings.detail_tick));
    EXPECT_EQ(collectors.calls.load(), std::min(tick, 12));
  }
  ASSERT_TRUE(WaitFor([&] { return s.rig.endpoint.CountTo(s.rig.Path("/metric-data")) >= 2; }));
  ASSERT_TRUE(WaitFor([&] { return s.rig.endpoint.CountTo(s.rig.Path("/detailed-metric-data")) >= 12; }));
  s.service.reset();
  EXPECT_EQ(collectors.calls.load(), 12);
  EXPECT_TRUE(logs.Contains(spdlog::level::info, "Detail data monitor is enabled."));

  const auto details = s.Posts("/detailed-metric-data");
  ASSERT_EQ(details.size(), 12u);
  std::multiset<double> detail_cpu;
  for (const auto& d : details) {
    for (const auto& r : d) EXPECT_EQ(r["ttl"], 3600);
    detail_cpu.insert(ValuesOf(d).at("cpu_usage"));
  }
  std::multiset<double> want_cpu;
  for (int i = 1; i <= 12; ++i) want_cpu.insert(std::round((i + 0.456) * 100) / 100);
  EXPECT_EQ(detail_cpu, want_cpu);

  auto aggregated = s.Posts("/metric-data");
  ASSERT_EQ(aggregated.size(), 2u);
  // Aggregation tasks of consecutive windows may post in either order.
  std::sort(aggregated.begin(), aggregated.end(),
            [](const json& a, const json& b) { return ValuesOf(a).at("cpu_usage") < ValuesOf(b).at("cpu_usage"); });
  const double want_avg[] = {3.96, 9.96};  // (1.456 + ... + 6.456) / 6 and (7.456 + ... + 12.456) / 6
  for (int w = 0; w < 2; ++w) {
    SCOPED_TRACE("window " + std::to_string(w + 1));
    const auto values = ValuesOf(aggregated[w]);
    EXPECT_DOUBLE_EQ(values.at("cpu_usage"), want_avg[w]);
    EXPECT_DOUBLE_EQ(values.at("mem_usedPercent"), 8.33);  // five samples of 10 over six ticks
    EXPECT_DOUBLE_EQ(values.at("proc_specified_count"), 2);
    for (const auto& r : aggregated[w]) {
      EXPECT_EQ(r["ttl"], 172800);
      EXPECT_EQ(r["collect_time"].get<int64_t>() % 60000, 0);
    }
  }
  // The class of the collector that never reports yields nothing, once per window.
  EXPECT_EQ(logs.Count(spdlog::level::err, "Metric in slice is nil"), 2u) << logs.Dump();
}

TEST(MetricService, SettingsSwitchCollectionAndReportVanishedProcesses) {
  CountingCollectors collectors(1 << 30);
  agent::testing::SimulatedClock clock;
  const auto timings = FastTimings();
  ServiceRig s("", "", [&](config::ConfigStore& store) { return collectors.Make(store); }, timings, nullptr, {},
               &clock);
  s.fake_processes.Set(100, FakeProcesses::State::kRunning);
  s.service->Init();
  s.service->Start();
  ASSERT_TRUE(clock.Step(timings.start_delay));
  ASSERT_TRUE(clock.Step(timings.tick));
  ASSERT_TRUE(clock.Step(timings.tick));
  EXPECT_EQ(collectors.calls.load(), 2);

  s.channels.chVynConfigChan.Send(
      R"({"enable":false,"enable_processes":"[{\"name\":\"p\",\"pid\":100},{\"name\":\"gone.exe\",\"pid\":200}]",)"
      R"("specified_procs":[]})");
  ASSERT_TRUE(WaitFor([&] { return !s.vyn_config.GetConfig()->Enable; }));
  const int at_switch = collectors.calls;
  for (int tick = 0; tick < 5; ++tick) ASSERT_TRUE(clock.Step(timings.tick));
  EXPECT_EQ(collectors.calls.load(), at_switch) << "no tick collects while monitoring is off";

  ASSERT_TRUE(WaitFor([&] { return s.rig.endpoint.CountTo(s.rig.Path("/process-info")) >= 1; }));
  const auto info = s.Posts("/process-info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["instance_id"], agent::testing::kInstanceId);
  ASSERT_EQ(info[0]["processes"].size(), 1u);
  const auto& entry = info[0]["processes"][0];
  EXPECT_EQ(entry["process_hashid"], model::GenerateHashID("gone.exe", 200));
  EXPECT_EQ(entry["info"], json::parse(R"({"pid":200,"name":"gone.exe","status":false,"cmdline":"","create_time":0})"));
  // The vanished entry is queued before the enabled list is replaced.
  EXPECT_TRUE(WaitFor([&] {
    return s.vyn_config.GetConfig()->EnableProcessList == std::vector<config::HbProcess>{{.Pname = "p", .Pid = 100}};
  }));

  // A broken process list still applies "enable".
  s.channels.chVynConfigChan.Send(R"({"enable":true,"enable_processes":[{"name":"p","pid":100}]})");
  ASSERT_TRUE(WaitFor([&] { return s.vyn_config.GetConfig()->Enable; }));
  for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(clock.Step(timings.tick));
  EXPECT_EQ(collectors.calls.load(), at_switch + 3);
  EXPECT_EQ(s.vyn_config.GetConfig()->EnableProcessList.size(), 1u);
}

TEST(MetricService, EnabledProcessesAreCollectedAtOnceWithinTheLimit) {
  constexpr platform::Pid kQuick = 100, kSlow = 101, kGone = 102;
  auto set = std::make_shared<CollectorSet>();
  set->system.push_back([](int64_t t) -> model::InputMetricPtr {
    return std::make_shared<model::InputMetric>(model::InputMetric{t, "mem", {{.MetricName = "mem_usedPercent", .MetricValue = 1}}});
  });
  std::atomic<int> gone_calls{0};
  auto release = std::make_shared<agent::testing::Latch>(1);
  set->process = [&gone_calls, release](const config::HbProcess& p, int64_t t) -> model::InputMetricPtr {
    if (p.Pid == kGone) ++gone_calls;
    if (p.Pid == kSlow) release->wait();  // beyond the limit: until the test ends
    const auto h = model::GenerateHashID(p.Pname, p.Pid);
    return std::make_shared<model::InputMetric>(model::InputMetric{
        t, "process", {{.MetricName = "proc_cpu", .MetricValue = 50, .MetricPrefix = h},
                       {.MetricName = "proc_mem", .MetricValue = 5, .MetricPrefix = h}}});
  };
  ServiceRig s("", R"("enable_processes":[{"name":"quick","pid":100},{"name":"slow","pid":101},{"name":"gone","pid":102}])",
               [&](config::ConfigStore&) { return set; }, FastTimings());
  s.fake_processes.Set(kQuick, FakeProcesses::State::kRunning);
  s.fake_processes.Set(kSlow, FakeProcesses::State::kRunning);
  LogCapture logs;
  s.service->Init();
  s.service->Start();
  ASSERT_TRUE(WaitFor([&] { return s.rig.endpoint.CountTo(s.rig.Path("/metric-data")) >= 2; }));
  const auto posts = s.Posts("/metric-data");  // all made while the slow collection was held
  release->count_down();
  s.service.reset();  // waits for the late collections too

  EXPECT_EQ(gone_calls.load(), 0);
  EXPECT_GE(logs.Count(spdlog::level::err, "collect processes metrics timeout(PID:101)"), 2u) << logs.Dump();
  for (const auto& post : posts) {
    std::set<std::string> names;
    for (const auto& r : post) names.insert(r["metric"]["metric_name"].get<std::string>());
    const auto quick = model::GenerateHashID("quick", kQuick);
    EXPECT_TRUE(names.contains("proc_" + quick + "_cpu"));
    EXPECT_TRUE(names.contains("proc_" + quick + "_mem"));
    EXPECT_TRUE(names.contains(model::generateHashID(quick + "proc_cpu")));
    EXPECT_FALSE(names.contains("proc_" + model::GenerateHashID("slow", kSlow) + "_cpu"));
    EXPECT_EQ(ValuesOf(post).at("proc_cpu"), 50);
  }
}

// The inventory task as the service starts it: every period one post to "/process-info", the
// busiest process first with the hash of its name and pid, command lines cut to 4096 bytes.
TEST(MetricService, InventoryOfTheBusiestProcessesIsPostedEveryPeriod) {
  auto timings = FastTimings();
  timings.top_cpu_period = 30ms;
  timings.top_cpu_measure = 1ms;
  runtime::SystemClock inventory_clock;
  runtime::SystemThreads inventory_threads;
  const auto no_collectors = [](config::ConfigStore&) { return std::make_shared<CollectorSet>(); };
  const auto post_of = [&](testing::FakeProcessTable& table) {
    ServiceExtensions extensions;
    extensions.StartProcessInfoCollectTask = NewProcessInfoCollectTask(table, inventory_clock, inventory_threads, timings);
    ServiceRig s("", "", no_collectors, timings, nullptr, std::move(extensions));
    s.service->Init();
    s.service->Start();
    EXPECT_TRUE(WaitFor([&] { return s.rig.endpoint.CountTo(s.rig.Path("/process-info")) >= 2; }));
    s.service.reset();
    const auto requests = s.rig.endpoint.RequestsTo(s.rig.Path("/process-info"));
    EXPECT_TRUE(!requests.empty() && requests[0].signature_valid);
    return s.Posts("/process-info").at(0);
  };

  testing::FakeProcessTable table;
  table.Add({.pid = 17, .name = "calm", .cpu_before = 0, .cpu_after = 1}, std::string(4096, 'd'));
  table.Add({.pid = 4242, .name = "spin", .cpu_before = 0, .cpu_after = 60}, std::string(5000, 'c'));
  const json post = post_of(table);
  EXPECT_EQ(post["instance_id"], agent::testing::kInstanceId);
  ASSERT_EQ(post["processes"].size(), 2u) << post.dump();
  EXPECT_EQ(post["processes"][0]["process_hashid"], model::GenerateHashID("spin", 4242));
  EXPECT_EQ(post["processes"][0]["info"],
            json({{"pid", 4242}, {"name", "spin"}, {"status", true}, {"cmdline", std::string(4093, 'c') + "..."},
                  {"create_time", 1700000000000}}));
  EXPECT_EQ(post["processes"][1]["info"]["cmdline"], std::string(4096, 'd'));

  testing::FakeProcessTable empty;
  EXPECT_EQ(post_of(empty), json::parse(R"({"instance_id":"i-0123456789","processes":null})"));
}

// Threads refused for a while cost only the work they were meant for: the ticks go on, the
// posts come back, and teardown still finds every short task counted out.
TEST(MetricService, RefusedThreadsDropOnlyTheirWork) {
  LogCapture logs;
  CountingCollectors collectors(1 << 30);
  std::atomic<int> process_calls{0};
  ServiceRig s("\"DetailMonitorEnable\":true", R"("enable_processes":[{"name":"p","pid":100}])",
               [&](config::ConfigStore& store) {
                 auto set = collectors.Make(store);
                 set->process = [&](const config::HbProcess&, int64_t t) -> model::InputMetricPtr {
                   ++process_calls;
                   return std::make_shared<model::InputMetric>(
                       model::InputMetric{t, "process", {{.MetricName = "proc_cpu", .MetricValue = 1}}});
                 };
                 return set;
               },
               FastTimings());
  auto& refusal = s.threads;
  s.fake_processes.Set(100, FakeProcesses::State::kRunning);
  s.service->Init();
  s.service->Start();
  const auto metric = s.rig.Path("/metric-data");
  const auto detail = s.rig.Path("/detailed-metric-data");
  ASSERT_TRUE(WaitFor([&] { return s.rig.endpoint.CountTo(metric) >= 1; }));

  // Enough refusals to hit the per-process threads, the detail posts and an aggregation.
  constexpr int kRefusals = 12;
  refusal.Refuse(kRefusals);
  ASSERT_TRUE(WaitFor([&] { return refusal.Left() == 0; }));
  const int calls = collectors.calls;
  const int processes = process_calls;
  const std::size_t metric_posts = s.rig.endpoint.CountTo(metric);
  const std::size_t detail_posts = s.rig.endpoint.CountTo(detail);
  EXPECT_TRUE(WaitFor([&] {
    return collectors.calls > calls + 12 && process_calls > processes + 6 &&
           s.rig.endpoint.CountTo(metric) > metric_posts + 1 && s.rig.endpoint.CountTo(detail) > detail_posts + 6;
  })) << logs.Dump();
  s.service.reset();
  EXPECT_EQ(logs.Count(spdlog::level::err, "Failed to start task "), static_cast<std::size_t>(kRefusals));
  EXPECT_FALSE(logs.Contains("ended by an unexpected error")) << logs.Dump();
}

}  // namespace
}  // namespace agent::vyn::service
