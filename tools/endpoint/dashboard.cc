#include "dashboard.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "endpoint.h"
#include "vyn/model/event.h"
#include "vyn/model/metric.h"
#include "vyn/model/naming.h"
#include "vyn/model/process_info.h"

namespace agent::tools::endpoint {

// The two heartbeats as far as the dashboard shows them; unknown keys are ignored.
struct HeartbeatMeta {
  std::string version;
  std::string os_name;
  std::string os_arch;
};
struct AgentHeartbeat {
  std::string instance_id;
  std::string status;
  std::int64_t time = 0;
  HeartbeatMeta meta_data;
};
struct AssistantEnv {
  std::string hostname;
  std::string ip;
};
struct AssistantHeartbeat {
  std::string instance_id;
  std::string user;
  std::int64_t pid = 0;
  std::string status;
  std::optional<AssistantEnv> env_info;
};
struct InstanceOnly {
  std::string instance_id;
};

inline constexpr auto JsonFields(std::type_identity<HeartbeatMeta>) {
  namespace json = core::json;
  return std::tuple{json::Field("version", &HeartbeatMeta::version), json::Field("os_name", &HeartbeatMeta::os_name),
                    json::Field("os_arch", &HeartbeatMeta::os_arch)};
}
inline constexpr auto JsonFields(std::type_identity<AgentHeartbeat>) {
  namespace json = core::json;
  return std::tuple{json::Field("instance_id", &AgentHeartbeat::instance_id),
                    json::Field("status", &AgentHeartbeat::status), json::Field("time", &AgentHeartbeat::time),
                    json::Field("meta_data", &AgentHeartbeat::meta_data)};
}
inline constexpr auto JsonFields(std::type_identity<AssistantEnv>) {
  namespace json = core::json;
  return std::tuple{json::Field("hostname", &AssistantEnv::hostname), json::Field("ip", &AssistantEnv::ip)};
}
inline constexpr auto JsonFields(std::type_identity<AssistantHeartbeat>) {
  namespace json = core::json;
  return std::tuple{json::Field("instance_id", &AssistantHeartbeat::instance_id),
                    json::Field("user", &AssistantHeartbeat::user), json::Field("pid", &AssistantHeartbeat::pid),
                    json::Field("status", &AssistantHeartbeat::status),
                    json::Field("env_info", &AssistantHeartbeat::env_info)};
}
inline constexpr auto JsonFields(std::type_identity<InstanceOnly>) {
  return std::tuple{core::json::Field("instance_id", &InstanceOnly::instance_id)};
}

namespace {

using core::json::Json;

constexpr std::size_t kMaxLegacyNames = 4;

// At most `limit` bytes, never cutting a UTF-8 sequence in two.
std::string Clip(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xc0) == 0x80) --limit;
  return std::string(text.substr(0, limit)) + "...";
}

std::string Field(std::string_view text) { return Clip(text, Dashboard::kMaxField); }

// The instance a request speaks for, as far as its body (or path) tells.
std::string InstanceOf(const Route& route, const Json& doc) {
  if (!route.instance.empty()) return route.instance;
  if (route.name == "metric-data" || route.name == "detailed-metric-data") {
    if (!doc.is_array() || doc.empty() || !doc[0].is_object()) return "";
    const auto metric = doc[0].find("metric");
    if (metric == doc[0].end() || !metric->is_object()) return "";
    const auto dimensions = metric->find("dimensions");
    if (dimensions == metric->end() || !dimensions->is_array()) return "";
    for (const auto& d : *dimensions) {
      const auto name = d.is_object() ? d.find("name") : d.end();
      const auto value = d.is_object() ? d.find("value") : d.end();
      if (name != d.end() && *name == vyn::model::kInstanceIdDimension && value != d.end() && value->is_string()) {
        return Field(d["value"].get<std::string>());
      }
    }
    return "";
  }
  InstanceOnly only;
  if (!doc.is_object() || !core::json::FromJson(doc, only)) return "";
  return Field(only.instance_id);
}

struct SeriesIdentity {
  std::string group;
  std::string origin;
  std::string subject;
  std::string custom_proc_name;
};

// Which part of the page a series belongs to: per volume (disk metrics and volume records), per
// process (prefixed proc_ metrics), the host (the agent's own plain metric names) or plugins
// (every other name).
SeriesIdentity Identify(const vyn::model::VynMetricData& record) {
  SeriesIdentity id;
  bool volume = false;
  if (const auto& extra = record.Metric.MetricExtraInfo) {
    id.origin = extra->OriginMetricName;
    id.subject = extra->MetricPrefix;
    id.custom_proc_name = extra->CustomProcName;
    volume = extra->MetricType == vyn::model::kVolumeMetricType;
  } else {
    id.origin = record.Metric.MetricName;
  }
  if (volume || (id.origin.starts_with("disk_") && !id.subject.empty())) {
    id.group = "volume";
  } else if (id.origin.starts_with("proc_") && !id.subject.empty()) {
    id.group = "process";
  } else if (vyn::model::metricUnitMap().contains(id.origin)) {
    id.group = "host";
  } else {
    id.group = "plugin";
  }
  return id;
}

// The name under which the agent posts the legacy twin of `record` directly behind it, or ""
// when it posts none.
std::string TwinName(const vyn::model::VynMetricData& record) {
  const auto& extra = record.Metric.MetricExtraInfo;
  if (!extra) return "";
  const std::string prefix = extra->MetricType == vyn::model::kVolumeMetricType
                                 ? std::string(vyn::model::kVolumePrefix) + extra->MetricPrefix
                                 : extra->MetricPrefix;
  if (prefix.empty()) return "";
  const std::string old = vyn::model::getOldMetricName(extra->OriginMetricName, prefix);
  if (old.empty() || old == extra->OriginMetricName) return "";
  std::string alias = vyn::model::AliasMetricName(old);
  return alias.empty() ? old : alias;
}

std::string InstanceDimension(const vyn::model::VynMetricData& record) {
  for (const auto& d : record.Metric.Dimensions) {
    if (d.Name == vyn::model::kInstanceIdDimension) return d.Value;
  }
  return "";
}

Json ClippedEvent(const vyn::model::VynEventData& event) {
  vyn::model::VynEventData e = event;
  for (std::string* text : {&e.EventName, &e.EventSource, &e.Detail.Content, &e.Detail.GroupID, &e.Detail.ResourceID,
                            &e.Detail.ResourceName, &e.Detail.EventState, &e.Detail.EventLevel, &e.Detail.EventUser,
                            &e.Detail.EventType}) {
    *text = Field(*text);
  }
  return core::json::ToJson(e);
}

template <typename T>
void PushBounded(std::deque<T>& list, T item, std::size_t limit) {
  list.push_front(std::move(item));
  while (list.size() > limit) list.pop_back();
}

}  // namespace

Dashboard::Dashboard(std::int64_t started) : started_(started) {}

Dashboard::Agent* Dashboard::AgentFor(const std::string& instance) {
  if (instance.empty()) return nullptr;
  auto it = agents_.find(instance);
  if (it != agents_.end()) return &it->second;
  if (agents_.size() >= kMaxAgents) return nullptr;
  return &agents_[instance];
}

Dashboard::Task* Dashboard::TaskFor(const std::string& invocation_id) {
  auto it = tasks_.find(invocation_id);
  if (it != tasks_.end()) return &it->second;
  while (tasks_.size() >= kMaxTasks && !task_order_.empty()) {
    tasks_.erase(task_order_.front());
    task_order_.pop_front();
  }
  task_order_.push_back(invocation_id);
  return &tasks_[invocation_id];
}

void Dashboard::AddHistory(Task& task, std::int64_t time, std::string state, std::string note) {
  task.history.push_back({.time = time, .state = std::move(state), .note = std::move(note)});
  // The first entries tell how the task began, so the middle goes first.
  if (task.history.size() > kMaxTaskHistory) {
    task.history.erase(task.history.begin() + 1);
    ++task.dropped_history;
  }
}

void Dashboard::Take(const RecordedRequest& rec) {
  const Route route = ClassifyPath(rec.path);
  if (route.kind != RouteKind::kApi) return;
  const bool accepted = rec.status >= 200 && rec.status < 300;
  auto parsed = core::json::Parse(rec.body);
  const Json doc = parsed ? std::move(*parsed) : Json();  // moved: a copy recurses once per nesting level

  std::lock_guard lock(mutex_);
  ++seq_;
  const std::string instance = InstanceOf(route, doc);
  if (Agent* agent = AgentFor(instance)) {
    if (rec.valid) {
      ++agent->signatures.valid;
    } else {
      ++agent->signatures.invalid;
      agent->signatures.last_error = Field(rec.auth_error);
      agent->signatures.last_error_time = rec.time;
    }
  }
  if (!rec.valid) {
    PushBounded(signature_failures_,
                SignatureFailure{.time = rec.time, .method = Field(rec.method), .path = Field(rec.path),
                                 .instance = instance, .access_key = Field(rec.access_key),
                                 .reason = Field(rec.auth_error), .status = rec.status},
                kMaxSignatureFailures);
  }
  if (!accepted || rec.body.empty() || !parsed) return;

  bool understood = true;
  if (route.name == "agent-status") {
    understood = TakeHeartbeat(rec.time, doc);
  } else if (route.name == "heartbeat") {
    understood = TakeAssistantHeartbeat(rec.time, doc);
  } else if (route.name == "metric-data" || route.name == "detailed-metric-data") {
    understood = TakeMetrics(rec.time, doc, route.name == "detailed-metric-data");
  } else if (route.name == "process-info") {
    understood = TakeInventory(rec.time, doc);
  } else if (route.name == "events") {
    understood = TakeEvents(rec.time, doc);
  } else if (route.name == "task/reply") {
    understood = TakeReply(rec.time, doc);
  }
  if (!understood) ++undecodable_;
}

bool Dashboard::TakeHeartbeat(std::int64_t received, const Json& doc) {
  AgentHeartbeat hb;
  if (!core::json::FromJson(doc, hb) || !doc.is_object()) return false;
  Agent* agent = AgentFor(Field(hb.instance_id));
  if (agent == nullptr) return true;
  agent->status = Field(hb.status);
  agent->version = Field(hb.meta_data.version);
  agent->os_name = Field(hb.meta_data.os_name);
  agent->os_arch = Field(hb.meta_data.os_arch);
  agent->heartbeat_time = hb.time;
  agent->heartbeat_received = received;
  ++agent->heartbeats;
  return true;
}

bool Dashboard::TakeAssistantHeartbeat(std::int64_t received, const Json& doc) {
  AssistantHeartbeat hb;
  if (!core::json::FromJson(doc, hb) || !doc.is_object()) return false;
  Agent* agent = AgentFor(Field(hb.instance_id));
  if (agent == nullptr) return true;
  agent->assistant_status = Field(hb.status);
  agent->assistant_user = Field(hb.user);
  agent->assistant_pid = hb.pid;
  agent->assistant_received = received;
  // The environment comes only until the endpoint has acknowledged it once.
  if (hb.env_info) {
    agent->hostname = Field(hb.env_info->hostname);
    agent->ip = Field(hb.env_info->ip);
  }
  return true;
}

bool Dashboard::TakeMetrics(std::int64_t received, const Json& doc, bool detail) {
  vyn::model::VynMetricDataArr records;
  if (!core::json::FromJson(doc, records)) return false;
  const std::string kind = detail ? "detail" : "aggregated";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    const std::string instance = Field(InstanceDimension(record));
    const std::string name = Field(record.Metric.MetricName);
    const std::string key = kind + '\n' + instance + '\n' + name;
    auto it = series_.find(key);
    if (it == series_.end()) {
      if (series_.size() >= kMaxSeries) {
        ++dropped_series_;
        continue;
      }
      const SeriesIdentity id = Identify(record);
      it = series_
               .emplace(key, Series{.kind = kind, .group = id.group, .name = name, .origin = Field(id.origin),
                                    .subject = Field(id.subject), .custom_proc_name = Field(id.custom_proc_name),
                                    .unit = Field(record.Unit), .instance = instance, .legacy_names = {},
                                    .points = {}})
               .first;
    }
    Series& series = it->second;
    series.points.push_back(
        {.seq = seq_, .received = received, .collect_time = record.CollectTime, .value = record.Value});
    while (series.points.size() > kMaxPointsPerSeries) series.points.pop_front();

    // The legacy twin carries the same value under the old name; it is shown as a name of this
    // series rather than as a series of its own.
    const std::string twin = TwinName(record);
    if (!twin.empty() && i + 1 < records.size() && records[i + 1].Metric.MetricName == twin) {
      if (series.legacy_names.size() < kMaxLegacyNames) series.legacy_names.insert(Field(twin));
      ++i;
    }
  }
  return true;
}

bool Dashboard::TakeInventory(std::int64_t received, const Json& doc) {
  vyn::model::ProcessInfoDB db;
  if (!core::json::FromJson(doc, db) || !doc.is_object()) return false;
  const std::string instance = Field(db.InstanceID);
  bool measured = db.Processes.empty();  // an inventory in which nothing could be measured
  std::vector<InventoryEntry> running;
  for (const auto& p : db.Processes) {
    InventoryEntry entry{.hash = Field(p.ProcessHashID), .pid = p.Info.Pid, .name = Field(p.Info.Pname),
                         .cmdline = Field(p.Info.Cmdline), .create_time = p.Info.CreateTime};
    if (process_names_.size() < kMaxProcessNames || process_names_.contains(entry.hash)) {
      process_names_[entry.hash] = Known{.name = entry.name, .pid = entry.pid};
    }
    if (p.Info.Status) {
      measured = true;
      running.push_back(std::move(entry));
    } else {
      PushBounded(vanished_, Vanished{.received = received, .instance = instance, .process = std::move(entry)},
                  kMaxVanished);
    }
  }
  // A post of vanished processes alone leaves the latest inventory as it was.
  if (measured && (inventories_.size() < kMaxAgents || inventories_.contains(instance))) {
    inventories_[instance] = Inventory{.received = received, .processes = std::move(running)};
  }
  return true;
}

bool Dashboard::TakeEvents(std::int64_t received, const Json& doc) {
  vyn::model::VynEventDataArr events;
  if (!core::json::FromJson(doc, events)) return false;
  for (const auto& event : events) PushBounded(events_, Event{.received = received, .value = ClippedEvent(event)}, kMaxEvents);
  return true;
}

bool Dashboard::TakeReply(std::int64_t received, const Json& doc) {
  ReplyRequest reply;
  if (!core::json::FromJson(doc, reply) || !doc.is_object()) return false;
  for (const auto& reported : reply.tasks) {
    Task* task = TaskFor(Field(reported.invocation_id));
    if (task->task_id.empty()) task->task_id = Field(reported.task_id);
    if (task->instance.empty()) task->instance = Field(reply.instance_id);
    const std::string output = Clip(reported.output, kMaxText);
    const bool new_state = reported.status != task->state;
    const bool new_output = !output.empty() && output != task->output;
    if (new_state || new_output) {
      AddHistory(*task, received, Field(reported.status), new_output ? "output received" : "");
    }
    task->state = Field(reported.status);
    if (!output.empty()) task->output = output;
  }
  return true;
}

void Dashboard::TasksQueued(const std::vector<PulledTask>& tasks, std::int64_t time) {
  std::lock_guard lock(mutex_);
  for (const auto& pulled : tasks) {
    Task* task = TaskFor(Field(pulled.invocation_id));
    task->task_id = Field(pulled.task_id);
    task->command_word = Field(pulled.command);
    task->command = Clip(pulled.cmd_meta.command, kMaxText);
    task->work_path = Field(pulled.cmd_meta.work_path);
    task->cron = Field(pulled.cron);
    task->timeout = pulled.timeout;
    task->state = "QUEUED";
    if (pulled.command == "CANCEL") task->target = Field(pulled.cmd_meta.invocation_id);
    AddHistory(*task, time, "QUEUED", "");
    if (!task->target.empty() && tasks_.contains(task->target)) {
      AddHistory(tasks_[task->target], time, "", "cancel queued as " + Field(pulled.invocation_id));
    }
  }
}

void Dashboard::TasksHandedOut(const std::vector<PulledTask>& tasks, std::string_view instance, std::int64_t time) {
  std::lock_guard lock(mutex_);
  for (const auto& pulled : tasks) {
    Task* task = TaskFor(Field(pulled.invocation_id));
    task->state = "PULLED";
    if (task->instance.empty()) task->instance = Field(instance);
    AddHistory(*task, time, "PULLED", "by " + Field(instance));
  }
}

std::string Dashboard::TaskIdOf(std::string_view invocation_id) const {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(std::string(invocation_id));
  return it == tasks_.end() ? "" : it->second.task_id;
}

std::string Dashboard::StateJson(std::uint64_t since) const {
  std::lock_guard lock(mutex_);
  Json doc = Json::object();
  doc["started"] = started_;
  doc["seq"] = seq_;
  doc["now"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  doc["dropped_series"] = dropped_series_;
  doc["undecodable"] = undecodable_;

  Json agents = Json::array();
  for (const auto& [id, a] : agents_) {
    agents.push_back({{"instance_id", id},
                      {"status", a.status},
                      {"version", a.version},
                      {"os_name", a.os_name},
                      {"os_arch", a.os_arch},
                      {"heartbeat_time", a.heartbeat_time},
                      {"heartbeat_received", a.heartbeat_received},
                      {"heartbeats", a.heartbeats},
                      {"assistant_status", a.assistant_status},
                      {"assistant_user", a.assistant_user},
                      {"assistant_pid", a.assistant_pid},
                      {"assistant_received", a.assistant_received},
                      {"hostname", a.hostname},
                      {"ip", a.ip},
                      {"signatures_valid", a.signatures.valid},
                      {"signatures_invalid", a.signatures.invalid},
                      {"last_signature_error", a.signatures.last_error},
                      {"last_signature_error_time", a.signatures.last_error_time}});
  }
  doc["agents"] = std::move(agents);

  Json series = Json::array();
  for (const auto& [key, s] : series_) {
    Json points = Json::array();
    for (const auto& p : s.points) {
      if (p.seq > since) points.push_back(Json::array({p.received, p.value, p.collect_time}));
    }
    std::string subject_name;
    if (auto it = process_names_.find(s.subject); s.group == "process" && it != process_names_.end()) {
      subject_name = it->second.name + " (pid " + std::to_string(it->second.pid) + ")";
    }
    series.push_back({{"key", key},
                      {"kind", s.kind},
                      {"group", s.group},
                      {"name", s.name},
                      {"origin", s.origin},
                      {"subject", s.subject},
                      {"subject_name", subject_name},
                      {"custom_proc_name", s.custom_proc_name},
                      {"unit", s.unit},
                      {"instance_id", s.instance},
                      {"legacy_names", Json(std::vector<std::string>(s.legacy_names.begin(), s.legacy_names.end()))},
                      {"points", std::move(points)}});
  }
  doc["series"] = std::move(series);

  auto process_json = [](const InventoryEntry& p) {
    return Json{{"hash", p.hash}, {"pid", p.pid}, {"name", p.name}, {"cmdline", p.cmdline},
                {"create_time", p.create_time}};
  };
  Json inventories = Json::array();
  for (const auto& [instance, inv] : inventories_) {
    Json processes = Json::array();
    for (const auto& p : inv.processes) processes.push_back(process_json(p));
    inventories.push_back({{"instance_id", instance}, {"received", inv.received}, {"processes", std::move(processes)}});
  }
  doc["inventories"] = std::move(inventories);

  Json vanished = Json::array();
  for (const auto& v : vanished_) {
    vanished.push_back({{"received", v.received}, {"instance_id", v.instance}, {"process", process_json(v.process)}});
  }
  doc["vanished"] = std::move(vanished);

  Json events = Json::array();
  for (const auto& e : events_) events.push_back({{"received", e.received}, {"event", e.value}});
  doc["events"] = std::move(events);

  Json tasks = Json::array();
  for (auto it = task_order_.rbegin(); it != task_order_.rend(); ++it) {
    const Task& t = tasks_.at(*it);
    Json history = Json::array();
    for (const auto& h : t.history) history.push_back({{"time", h.time}, {"state", h.state}, {"note", h.note}});
    tasks.push_back({{"invocation_id", *it},
                     {"task_id", t.task_id},
                     {"command_word", t.command_word},
                     {"command", t.command},
                     {"work_path", t.work_path},
                     {"cron", t.cron},
                     {"timeout", t.timeout},
                     {"target", t.target},
                     {"instance_id", t.instance},
                     {"state", t.state},
                     {"output", t.output},
                     {"dropped_history", t.dropped_history},
                     {"history", std::move(history)}});
  }
  doc["tasks"] = std::move(tasks);

  Json failures = Json::array();
  for (const auto& f : signature_failures_) {
    failures.push_back({{"time", f.time},
                        {"method", f.method},
                        {"path", f.path},
                        {"instance_id", f.instance},
                        {"access_key", f.access_key},
                        {"reason", f.reason},
                        {"status", f.status}});
  }
  doc["signature_failures"] = std::move(failures);
  return core::json::Dump(doc);
}

}  // namespace agent::tools::endpoint
