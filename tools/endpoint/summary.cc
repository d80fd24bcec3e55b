#include <fstream>
#include <map>
#include <sstream>

#include "endpoint.h"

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

std::string Clip(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + " ... (" + std::to_string(text.size()) + " bytes)";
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
  for (const auto& rec : requests) {
    Count& count = per_path[rec.method + " " + rec.path];
    ++count.total;
    // Endpoint routes need a signature, so an unsigned one counts as invalid; the metadata
    // service is read without one.
    if (ClassifyPath(rec.path).kind == RouteKind::kApi) ++(rec.valid ? count.valid : count.invalid);
    ++count.statuses[rec.status];
    if (rec.route == "metric-data" && rec.body != "null" && !rec.body.empty()) metric = &rec;
    if (rec.route == "task/reply") {
      if (auto reply = ParseReply(rec.body)) {
        for (const auto& task : reply->tasks) {
          if (!replies.contains(task.invocation_id)) reply_order.push_back(task.invocation_id);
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
        << Indent(Clip(metric->body, kSampleChars), "  ") << "\n";
  } else {
    out << "No metric post received.\n";
  }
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
          out << "    " << key << ":" << (text.find('\n') != std::string::npos ? "\n" + Indent(text, "      ") : " " + text)
              << "\n";
        }
      } else {
        out << "    output: " << Clip(task.output, kSampleChars) << "\n";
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
