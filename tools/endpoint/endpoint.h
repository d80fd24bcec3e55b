#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json/json.h"
#include "dashboard.h"
#include "protocol.h"
#include "server.h"
#include "settings.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace agent::tools::endpoint {

// One request the endpoint received, as kept in memory and written to the record file. The
// Authorization, X-Security-Token and X-Control-Token values are never kept, and the body only
// of a request answered as an agent's (its signature verified, or --no-auth): anyone on this
// machine can send the others, and their bodies would fill memory and the record file.
struct RecordedRequest {
  std::uint64_t seq = 0;
  std::int64_t time = 0;  // milliseconds since 1970-01-01 UTC
  std::string method;
  std::string path;
  std::string route;  // route name, "" when unknown
  std::string project;
  std::string instance;
  std::string package;
  std::map<std::string, std::string> headers;  // several values joined with ", "
  std::string body;
  bool body_truncated = false;
  std::uint64_t body_size = 0;  // bytes of the body received, kept or not
  bool is_signed = false;
  bool valid = false;
  std::string access_key;
  std::string auth_error;
  std::int64_t status = 0;  // status answered
};

inline constexpr auto JsonFields(std::type_identity<RecordedRequest>) {
  namespace json = core::json;
  return std::tuple{json::Field("seq", &RecordedRequest::seq),
                    json::Field("time", &RecordedRequest::time),
                    json::Field("method", &RecordedRequest::method),
                    json::Field("path", &RecordedRequest::path),
                    json::Field("route", &RecordedRequest::route),
                    json::Field("project", &RecordedRequest::project, json::kOmitEmpty),
                    json::Field("instance", &RecordedRequest::instance, json::kOmitEmpty),
                    json::Field("package", &RecordedRequest::package, json::kOmitEmpty),
                    json::Field("headers", &RecordedRequest::headers),
                    json::Field("body", &RecordedRequest::body),
                    json::Field("body_truncated", &RecordedRequest::body_truncated, json::kOmitEmpty),
                    json::Field("body_size", &RecordedRequest::body_size),
                    json::Field("signed", &RecordedRequest::is_signed),
                    json::Field("valid", &RecordedRequest::valid),
                    json::Field("access_key", &RecordedRequest::access_key, json::kOmitEmpty),
                    json::Field("auth_error", &RecordedRequest::auth_error, json::kOmitEmpty),
                    json::Field("status", &RecordedRequest::status)};
}

struct EndpointOptions {
  std::string bind_address = "127.0.0.1";  // loopback only
  int port = 18080;                         // 0: the system chooses
  bool no_auth = false;                     // record signature checks but answer as if valid
  std::size_t keep_per_path = 200;          // requests kept in memory per path
  std::string record_file;                  // one JSON line per request, appended; empty: none
  bool verbose = false;                     // one line per request on standard error
  std::string web_dir;                      // the dashboard's files; empty: no page at "/"
  std::string chart_js;                     // the charting library served as "/lib/chart.min.js"
  // PEM certificate chain and key: both given, the endpoint speaks HTTPS only.
  std::string tls_cert;
  std::string tls_key;
  // Where the control token is written at start: a new file that only this user can read.
  // Empty: nowhere (in-process users take ControlToken()).
  std::string control_token_file;
  ConnectionLimits limits;
};

// The reference endpoint: monitoring endpoint, assistant endpoint and metadata service on one
// loopback port, plus the control API under "/_control/" and the dashboard page at "/".
class Endpoint {
 public:
  static constexpr std::size_t kMaxPaths = 64;             // distinct paths kept; the rest share one
  static constexpr std::size_t kMaxStoredBody = 1 << 20;   // bytes of a body kept per request
  static constexpr std::size_t kMaxBodySeen = 64 << 10;    // larger bodies not kept are not read at all
  static constexpr std::size_t kMaxPayload = 16 << 20;     // larger requests are refused
  static constexpr std::size_t kMaxReplies = 1000;         // task results kept

  Endpoint(Settings settings, EndpointOptions options);
  ~Endpoint();

  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Binds, writes the control token file and starts serving; gives the port. Refuses an address
  // outside loopback.
  std::expected<int, std::string> Start();
  // Stops serving, cuts every delayed answer short and removes the control token file.
  // Idempotent.
  void Stop();
  int Port() const { return port_; }
  // The secret that every request to "/_control/" must carry in its X-Control-Token header;
  // made from the system's random source for each endpoint.
  const std::string& ControlToken() const { return control_token_; }

  // Requests kept in memory, oldest first; with a path, only those to it; only those numbered
  // after `since`.
  std::vector<RecordedRequest> Requests(std::string_view path = {}, std::uint64_t since = 0) const;
  void ClearRequests();

  // Replaces the settings; the queue of tasks to hand out becomes the new settings' tasks.
  void ReplaceSettings(Settings settings);
  // Replaces only how the routes misbehave; the counts of `times` start again.
  void ReplaceMisbehaviour(std::map<std::string, Misbehaviour> misbehaviour);
  void QueueTasks(std::vector<PulledTask> tasks);
  std::vector<PulledTask> PendingTasks() const;
  // Last reported result of each invocation, in the order they first came.
  std::vector<TaskReply> TaskReplies() const;

 private:
  struct Answer {
    int status = 200;
    std::string body = {};
    std::string content_type = "application/json";
    // When set, the body is this file, sent as it is read: packages may be far larger than
    // anything worth holding in memory.
    std::string file = {};
    std::uintmax_t file_size = 0;
  };

  // Sends the answer's body, as misbehaviour shapes it: generated, cut short or reset.
  void SendBody(const httplib::Request& req, httplib::Response& res, Answer answer,
                const std::optional<Misbehaviour>& misbehaviour, bool body_replaced);

  void Handle(const httplib::Request& req, httplib::Response& res);
  void HandleControl(const Route& route, const httplib::Request& req, httplib::Response& res);
  Answer NormalAnswer(const Route& route, const std::string& method, const std::string& body, const Settings& settings,
                      bool side_effects);
  // Keeps the request; its body only when `keep_body`, though the dashboard sees it either way.
  void Store(RecordedRequest rec, bool keep_body);
  // Removes the control token file if this endpoint wrote it.
  void RemoveTokenFile();
  // The dashboard page and its files (web.cc); false when the path is none of them.
  bool ServeWeb(const httplib::Request& req, httplib::Response& res);
  // The page's API under "/_control/" (dashboard_api.cc); false when the path is none of it.
  bool HandleDashboardControl(const Route& route, const httplib::Request& req, httplib::Response& res);

  const EndpointOptions options_;
  const std::string control_token_;
  const std::string scheme_;  // "http" or "https"
  bool token_file_written_ = false;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;                                          // guarded by mutex_
  std::shared_ptr<const Settings> settings_;                       // guarded by mutex_
  std::deque<PulledTask> pending_tasks_;                           // guarded by mutex_
  std::map<std::string, std::int64_t> misbehaviour_used_;          // guarded by mutex_
  std::uint64_t next_seq_ = 1;                                     // guarded by mutex_
  std::map<std::string, std::deque<RecordedRequest>> requests_;    // guarded by mutex_
  std::vector<std::string> reply_order_;                           // guarded by mutex_
  std::map<std::string, TaskReply> replies_;                       // guarded by mutex_

  std::mutex record_mutex_;
  std::ofstream record_;  // guarded by record_mutex_

  const std::int64_t started_;
  Dashboard dashboard_;
  std::atomic<std::uint64_t> next_task_number_{1};  // of tasks queued from the page
};

// A readable account of recorded requests: counts per path, one metric post, the task results.
std::string Summarize(const std::vector<RecordedRequest>& requests);
// Reads a record file (one JSON line per request); lines that do not parse are skipped.
std::vector<RecordedRequest> ReadRecordFile(const std::string& path);

}  // namespace agent::tools::endpoint
