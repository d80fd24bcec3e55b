#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "endpoint.h"
#include "vyn/model/naming.h"

namespace agent::tools::endpoint {
namespace {

constexpr std::size_t kSampleChars = 1200;

std::string Indent(std::string_view text, std::string_view prefix) {
  std::string out(prefix);
  for (char c : text) {
    out += c;
    if (c == '\n') out += prefix;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// At most `limit` bytes of `text` for a terminal: control bytes, and every byte above 127 of a
// text that is not UTF-8, shown as "?".
std::string ForTerminal(std::string_view text, std::size_t limit) {
  // Never cut inside a UTF-8 sequence.
  while (limit > 0 && limit < text.size() && (static_cast<unsigned char>(text[limit]) & 0xc0) == 0x80) --limit;
  std::string out(text.substr(0, limit));
  const bool utf8 = IsValidUtf8(out);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\n' && c != '\t') || b == 0x7f || (b >= 0x80 && !utf8)) c = '?';
  }
  if (text.size() > limit) out += " ... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

constexpr std::size_t kMaxSeries = 20;
constexpr std::size_t kMaxEvents = 5;

struct Series {
  std::string value;
  std::int64_t collect_time = 0;
};
std::string Fixed2(double v) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(2);
  out << v;
  return out.str();
}

std::string Text(const core::json::Json& value) {
  return value.is_string() ? value.get<std::string>() : core::json::Dump(value);
}

// The member at `key` of an object, or null. A reference, never a copy: bodies may nest ten
// thousand levels, and copying or comparing Json recurses once per level.
const core::json::Json& Member(const core::json::Json& object, const char* key) {
  static const core::json::Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool SameText(const core::json::Json& a, const core::json::Json& b) {
  return core::json::Dump(a) == core::json::Dump(b);
}

// Series of a metric post that the agent does not collect itself (plugin series), by name: the
// origin name of a hashed record, with its prefix in brackets. The legacy twin that follows a
// prefixed record is left out.
void AddPluginSeries(const std::string& body, std::map<std::string, Series>& out) {
  auto records = core::json::Parse(body);
  if (!records || !records->is_array()) return;
  const core::json::Json* previous = nullptr;
  for (const auto& r : *records) {
    if (!r.is_object() || !r.contains("metric") || !r["metric"].is_object()) continue;
    const auto& metric = r["metric"];
    const bool has_extra = metric.contains("extra_info") && metric["extra_info"].is_object();
    const bool twin = !has_extra && previous != nullptr &&
                      SameText(Member(*previous, "collect_time"), Member(r, "collect_time")) &&
                      SameText(Member(*previous, "value"), Member(r, "value"));
    const bool prefixed = has_extra && metric["extra_info"].contains("metric_prefix");
    previous = prefixed ? &r : nullptr;
    if (twin) continue;
    const auto& named = has_extra ? Member(metric["extra_info"], "origin_metric_name") : Member(metric, "metric_name");
    if (!named.is_string() || vyn::model::metricUnitMap().contains(named.get_ref<const std::string&>())) continue;
    std::string name = named.get<std::string>();
    if (prefixed) name += "[" + Text(metric["extra_info"]["metric_prefix"]) + "]";
    const auto& time = Member(r, "collect_time");
    out[name] = Series{.value = Text(Member(r, "value")),
                       .collect_time = time.is_number_integer() ? time.get<std::int64_t>() : 0};
  }
}

// Free space and used percent by mount point over the aggregated metric posts: the latest
// values, and the range of the free space over the whole series.
std::string DiskSummary(const std::vector<RecordedRequest>& requests) {
  struct DiskSeries {
    std::size_t points = 0;
    double free = 0, used_percent = 0, min_free = 0, max_free = 0;
  };
  std::vector<std::string> order;
  std::map<std::string, DiskSeries> by_mount;
  for (const auto& rec : requests) {
    if (rec.route != "metric-data") continue;
    auto records = core::json::Parse(rec.body);
    if (!records || !records->is_array()) continue;
    for (const auto& r : *records) {
      if (!r.is_object() || !r.contains("metric") || !r["metric"].is_object()) continue;
      const auto& metric = r["metric"];
      if (!metric.contains("extra_info") || !metric["extra_info"].is_object() || !r.contains("value") ||
          !r["value"].is_number()) {
        continue;
      }
      const auto& extra = metric["extra_info"];
      const std::string name = extra.contains("origin_metric_name") ? Text(extra["origin_metric_name"]) : "";
      if (name != "disk_free" && name != "disk_usedPercent") continue;
      const std::string mount = extra.contains("metric_prefix") ? Text(extra["metric_prefix"]) : "";
      if (!by_mount.contains(mount)) order.push_back(mount);
      DiskSeries& s = by_mount[mount];
      const double v = r["value"].get<double>();
      if (name == "disk_usedPercent") {
        s.used_percent = v;
        continue;
      }
      s.min_free = s.points == 0 ? v : std::min(s.min_free, v);
      s.max_free = s.points == 0 ? v : std::max(s.max_free, v);
      s.free = v;
      ++s.points;
    }
  }
  if (order.empty()) return "No disk metrics received.\n";
  std::ostringstream out;
  out << "Disk space by mount point (latest aggregated values):\n";
  for (const auto& mount : order) {
    const DiskSeries& s = by_mount[mount];
    out << "  " << ForTerminal(mount, 200) << ": disk_free " << Fixed2(s.free) << " GB, disk_usedPercent "
        << Fixed2(s.used_percent) << " % (" << s.points << " points, free " << Fixed2(s.min_free) << " .. "
        << Fixed2(s.max_free) << " GB)\n";
  }
  return out.str();
}

// The latest inventory of the busiest processes, and every vanished enabled process reported.
std::string InventorySummary(const std::vector<RecordedRequest>& requests) {
  const RecordedRequest* latest = nullptr;
  core::json::Json latest_body;
  std::size_t inventories = 0;
  std::vector<std::string> vanished;  // each process once, in the order first reported
  std::map<std::string, std::size_t> vanished_reports;
  for (const auto& rec : requests) {
    if (rec.route != "process-info") continue;
    auto body = core::json::Parse(rec.body);
    if (!body || !body->is_object()) continue;
    const auto& processes = Member(*body, "processes");
    bool running = false;
    if (processes.is_array()) {
      for (const auto& p : processes) {
        if (!p.is_object() || !p.contains("info") || !p["info"].is_object()) continue;
        const auto& info = p["info"];
        if (info.contains("status") && info["status"] == false) {
          const std::string entry = "pid " + (info.contains("pid") ? Text(info["pid"]) : "?") + " " +
                                    ForTerminal(info.contains("name") ? Text(info["name"]) : "", 200);
          if (vanished_reports[entry]++ == 0) vanished.push_back(entry);
        } else {
          running = true;
        }
      }
    }
    // A vanished-process report is not an inventory; an empty inventory ("processes": null) is.
    if (running || processes.is_null()) {
      ++inventories;
      latest = &rec;
      latest_body = std::move(*body);
    }
  }
  const auto& latest_list = Member(latest_body, "processes");
  std::ostringstream out;
  if (latest == nullptr) {
    out << "No process inventory received.\n";
  } else {
    out << "Latest process inventory (" << inventories << " received, status " << latest->status << "):\n";
    if (!latest_list.is_array()) out << "  (no process measured)\n";
    std::size_t rank = 0;
    static const core::json::Json kNone = core::json::Json::array();
    for (const auto& p : latest_list.is_array() ? latest_list : kNone) {
      if (!p.is_object() || !p.contains("info") || !p["info"].is_object()) continue;
      const auto& info = p["info"];
      const auto field = [&](const char* key) { return info.contains(key) ? Text(info[key]) : std::string(); };
      out << "  " << ++rank << ". pid " << field("pid") << " " << ForTerminal(field("name"), 200) << " (hash "
          << ForTerminal(p.contains("process_hashid") ? Text(p["process_hashid"]) : "", 64) << ", started "
          << field("create_time") << " ms, command line " << field("cmdline").size() << " bytes)\n"
          << "     " << ForTerminal(field("cmdline"), 160) << "\n";
    }
  }
  if (!vanished.empty()) {
    out << "Vanished enabled processes reported:";
    for (const auto& v : vanished) out << " [" << v << "] x" << vanished_reports[v];
    out << "\n";
  }
  return out.str();
}

}  // namespace

std::string Summarize(const std::vector<RecordedRequest>& requests) {
  struct Count {
    std::size_t total = 0;
    std::size_t valid = 0;
    std::size_t invalid = 0;
    std::map<std::int64_t, std::size_t> statuses;
  };
  std::map<std::string, Count> per_path;
  const RecordedRequest* metric = nullptr;
  std::vector<std::string> reply_order;
  std::map<std::string, TaskReply> replies;
  std::map<std::string, Series> plugin_series;
  std::vector<core::json::Json> events;
  for (const auto& rec : requests) {
    Count& count = per_path[rec.method + " " + rec.path];
    ++count.total;
    // Endpoint routes need a signature, so an unsigned one counts as invalid; the metadata
    // service is read without one.
    if (ClassifyPath(rec.path).kind == RouteKind::kApi) ++(rec.valid ? count.valid : count.invalid);
    ++count.statuses[rec.status];
    if (rec.route == "metric-data" && rec.body != "null" && !rec.body.empty()) metric = &rec;
    if (rec.route == "metric-data") AddPluginSeries(rec.body, plugin_series);
    if (rec.route == "events") {
      if (auto list = core::json::Parse(rec.body); list && list->is_array()) {
        for (auto& event : *list) events.push_back(std::move(event));
      }
    }
    if (rec.route == "task/reply") {
      if (auto reply = ParseReply(rec.body)) {
        for (const auto& task : reply->tasks) {
          auto kept = replies.find(task.invocation_id);
          if (kept == replies.end()) {
            reply_order.push_back(task.invocation_id);
          } else if (UndoesAnEnd(kept->second, task)) {
            continue;
          }
          replies[task.invocation_id] = task;
        }
      }
    }
  }

  std::ostringstream out;
  out << "Requests received: " << requests.size() << "\n";
  for (const auto& [path, count] : per_path) {
    out << "  " << count.total << "\t" << path << "  (";
    if (count.valid + count.invalid > 0) {
      out << "signature valid " << count.valid << ", invalid " << count.invalid << "; ";
    }
    out << "status";
    for (const auto& [status, n] : count.statuses) out << " " << status << "x" << n;
    out << ")\n";
  }
  if (metric) {
    out << "Latest metric post (" << metric->path << ", status " << metric->status << "):\n"
        << Indent(ForTerminal(metric->body, kSampleChars), "  ") << "\n";
  } else {
    out << "No metric post received.\n";
  }
  if (plugin_series.empty()) {
    out << "No plugin series received.\n";
  } else {
    out << "Plugin series (latest value of each name the agent does not collect itself):\n";
    std::size_t shown = 0;
    for (const auto& [name, series] : plugin_series) {
      if (++shown > kMaxSeries) {
        out << "  ... and " << plugin_series.size() - kMaxSeries << " more\n";
        break;
      }
      out << "  " << ForTerminal(name, 200) << " = " << ForTerminal(series.value, 40) << " (collect_time " << series.collect_time
          << ")\n";
    }
  }
  if (events.empty()) {
    out << "No event received.\n";
  } else {
    out << "Events received: " << events.size() << "; the latest:\n";
    for (std::size_t i = events.size() > kMaxEvents ? events.size() - kMaxEvents : 0; i < events.size(); ++i) {
      const auto& e = events[i];
      if (!e.is_object()) continue;
      const auto& detail = Member(e, "detail");
      const auto field = [](const core::json::Json& object, const char* key) {
        return object.is_object() && object.contains(key) ? Text(object[key]) : std::string();
      };
      out << "  " << ForTerminal(field(e, "event_name"), 200) << " at " << ForTerminal(field(e, "time"), 40) << " ["
          << ForTerminal(field(detail, "event_state"), 40) << "/" << ForTerminal(field(detail, "event_level"), 40) << "] "
          << ForTerminal(field(detail, "content"), 200) << "\n";
    }
  }
  out << DiskSummary(requests) << InventorySummary(requests);
  if (reply_order.empty()) {
    out << "No task reply received.\n";
  } else {
    out << "Task replies (latest state of each invocation):\n";
    for (const auto& id : reply_order) {
      const TaskReply& task = replies[id];
      out << "  invocation " << id << " (task " << task.task_id << "): " << task.status << "\n";
      if (task.output.empty()) continue;
      auto output = core::json::Parse(task.output);
      if (output && output->is_object()) {
        for (const char* key : {"exit_code", "std_out", "std_err"}) {
          if (!output->contains(key)) continue;
          const auto& value = (*output)[key];
          std::string text = value.is_string() ? value.get<std::string>() : core::json::Dump(value);
          while (!text.empty() && text.back() == '\n') text.pop_back();
          text = ForTerminal(text, kSampleChars);
          out << "    " << key << ":" << (text.find('\n') != std::string::npos ? "\n" + Indent(text, "      ") : " " + text)
              << "\n";
        }
      } else {
        out << "    output: " << ForTerminal(task.output, kSampleChars) << "\n";
      }
    }
  }
  return out.str();
}

std::vector<RecordedRequest> ReadRecordFile(const std::string& path) {
  std::vector<RecordedRequest> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto rec = core::json::Decode<RecordedRequest>(line)) out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace agent::tools::endpoint
