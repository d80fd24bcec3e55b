#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "settings.h"

// The endpoint's pure pieces: which route a path names, the signature check and the documents it
// answers with. The server in endpoint.h only moves bytes between these and the sockets.
namespace agent::tools::endpoint {

enum class RouteKind { kApi, kMetadata, kPackage, kControl, kUnknown };

struct Route {
  RouteKind kind = RouteKind::kUnknown;
  std::string name;      // one of RouteNames() for kApi and kMetadata
  std::string project;   // "/V1.0/<project>/..." (may be empty)
  std::string instance;  // "task/pull/<instance>"
  std::string package;   // "/packages/<name>"
};

// "/V1.0/<project>/agent-status" and the other endpoint paths, the two metadata documents,
// "/packages/<name>", "/_control/..." or unknown.
Route ClassifyPath(std::string_view path);

// 127.0.0.0/8 in dotted form, "localhost" or ::1.
bool IsLoopbackAddress(std::string_view address);

// UTC with six fraction digits: 2020-01-31T08:30:00.000000Z.
std::string FormatExpiry(std::chrono::system_clock::time_point t);

struct IncomingRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string host;    // the Host header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // the server's copy, which outlives the check
};

struct AuthResult {
  bool is_signed = false;  // an Authorization header came
  bool valid = false;
  std::string access_key;
  std::string error;  // why it is not valid
};

// Checks the Authorization header against the configured key pairs and the temporary
// credentials (which also need their token in X-Security-Token), and the request date against
// the endpoint's clock.
AuthResult CheckSignature(const IncomingRequest& req, const Settings& settings,
                          std::chrono::system_clock::time_point now);

// The heartbeat answer (HBResponse keys).
std::string AgentStatusBody(const AgentStatusAnswer& answer);
std::string MetaDataDocument(const Identity& identity);
std::string SecurityKeyDocument(const TemporaryCredentials& credentials, std::chrono::system_clock::time_point now);
std::string AssistHeartbeatBody(bool assist_switch);
std::string PullAnswerBody(const std::vector<PulledTask>& tasks);

struct TaskReply {
  std::string task_id;
  std::string invocation_id;
  std::string status;
  std::string err_no;
  std::string output;
};
struct ReplyRequest {
  std::string instance_id;
  std::vector<TaskReply> tasks;
};
inline constexpr auto JsonFields(std::type_identity<TaskReply>) {
  namespace json = core::json;
  return std::tuple{json::Field("task_id", &TaskReply::task_id),
                    json::Field("invocation_id", &TaskReply::invocation_id), json::Field("status", &TaskReply::status),
                    json::Field("err_no", &TaskReply::err_no), json::Field("output", &TaskReply::output)};
}
inline constexpr auto JsonFields(std::type_identity<ReplyRequest>) {
  namespace json = core::json;
  return std::tuple{json::Field("instance_id", &ReplyRequest::instance_id),
                    json::Field("tasks", &ReplyRequest::tasks)};
}

std::expected<ReplyRequest, std::string> ParseReply(std::string_view body);

// Reply cycles overlap, so an older report can arrive after the final one, which the agent has
// already seen acknowledged and will not send again: such a report must not undo the end.
bool UndoesAnEnd(const TaskReply& kept, const TaskReply& arriving);
// Every reported invocation is taken in, each named once: {"succeeded_list":[...],"failed_list":[]}.
std::string ReplyAnswerBody(const ReplyRequest& reply);

// A body cut in the middle so that it does not parse.
std::string BreakBody(std::string_view body);

// `body` (UTF-8) with every character up to U+00FF as that one byte: text as a peer that writes
// Latin-1 sends it, which is no valid UTF-8.
std::string Latin1Body(std::string_view body);

// Header names match without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace agent::tools::endpoint
