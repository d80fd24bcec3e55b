#include "protocol.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <set>

#include "core/http/request.h"
#include "core/http/signer.h"
#include "core/http/verify.h"

namespace agent::tools::endpoint {
namespace {

constexpr std::string_view kApiPrefix = "/V1.0/";
constexpr std::string_view kControlPrefix = "/_control/";
constexpr std::string_view kPackagePrefix = "/packages/";
constexpr std::string_view kPullPrefix = "task/pull/";
std::vector<std::string> HeaderValues(const IncomingRequest& req, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : req.headers) {
    if (EqualFold(key, name)) values.push_back(value);
  }
  return values;
}

std::string HeaderValue(const IncomingRequest& req, std::string_view name) {
  auto values = HeaderValues(req, name);
  return values.empty() ? std::string() : values.front();
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Route ClassifyPath(std::string_view path) {
  Route route;
  if (path == "/openstack/latest/meta_data.json") {
    route.kind = RouteKind::kMetadata;
    route.name = "meta_data.json";
    return route;
  }
  if (path == "/openstack/latest/securitykey") {
    route.kind = RouteKind::kMetadata;
    route.name = "securitykey";
    return route;
  }
  if (path.starts_with(kPackagePrefix) && path.find('/', kPackagePrefix.size()) == std::string_view::npos &&
      path.size() > kPackagePrefix.size()) {
    route.kind = RouteKind::kPackage;
    route.name = "packages";
    route.package = std::string(path.substr(kPackagePrefix.size()));
    return route;
  }
  if (path.starts_with(kControlPrefix)) {
    route.kind = RouteKind::kControl;
    route.name = std::string(path.substr(kControlPrefix.size()));
    return route;
  }
  if (!path.starts_with(kApiPrefix)) return route;
  const std::string_view rest = path.substr(kApiPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return route;
  const std::string_view tail = rest.substr(slash + 1);
  static const std::set<std::string_view> kFixed = {"agent-status", "metric-data", "detailed-metric-data",
                                                    "process-info", "events",      "heartbeat",
                                                    "task/reply"};
  if (kFixed.contains(tail)) {
    route.name = std::string(tail);
  } else if (tail.starts_with(kPullPrefix) && tail.find('/', kPullPrefix.size()) == std::string_view::npos) {
    route.name = "task/pull";
    route.instance = std::string(tail.substr(kPullPrefix.size()));
  } else {
    return route;
  }
  route.kind = RouteKind::kApi;
  route.project = std::string(rest.substr(0, slash));
  return route;
}

bool IsLoopbackAddress(std::string_view address) {
  if (address == "localhost" || address == "::1") return true;
  std::array<unsigned char, 4> bytes{};
  const std::string text(address);
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) return false;
  return bytes[0] == 127;
}

std::string FormatExpiry(std::chrono::system_clock::time_point t) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(micros);
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::array<char, 64> buf{};
  std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>((micros - secs).count()));
  return buf.data();
}

AuthResult CheckSignature(const IncomingRequest& req, const Settings& settings,
                          std::chrono::system_clock::time_point now) {
  AuthResult result;
  const auto auth_values = HeaderValues(req, "Authorization");
  result.is_signed = !auth_values.empty();
  if (!result.is_signed) {
    result.error = "no Authorization header";
    return result;
  }
  const std::string& auth = auth_values.front();
  auto refuse = [&](std::string why) {
    result.error = std::move(why);
    return result;
  };
  if (auth_values.size() > 1) return refuse("more than one Authorization header");
  auto parts = core::http::ParseAuthorization(auth);
  if (!parts) return refuse(parts.error());
  result.access_key = parts->access;

  std::string secret;
  bool found = false;
  const auto& temporary = settings.temporary_credentials;
  if (!temporary.access.empty() && parts->access == temporary.access) {
    if (HeaderValue(req, "X-Security-Token") != temporary.securitytoken) {
      return refuse("temporary credentials without their security token");
    }
    secret = temporary.secret;
    found = true;
  }
  for (const auto& pair : settings.credentials) {
    if (!found && !pair.access.empty() && pair.access == parts->access) {
      secret = pair.secret;
      found = true;
    }
  }
  if (!found) return refuse("unknown access key");

  const auto date = core::http::ParseDateTime(HeaderValue(req, core::http::kDateHeader));
  if (!date) return refuse("bad x-sdk-date: " + date.error());
  const auto skew = std::chrono::abs(std::chrono::floor<std::chrono::seconds>(now) - *date);
  if (skew > std::chrono::seconds(settings.max_clock_skew_seconds)) return refuse("x-sdk-date too far from now");

  const core::http::ReceivedRequest received{
      .method = req.method,
      .host = req.host,
      .target = req.target,
      .body = req.body,
      .header_values = [&req](const std::string& name) { return HeaderValues(req, name); }};
  if (auto verified = core::http::VerifyAuthorization(auth, *parts, secret, received); !verified) {
    return refuse(verified.error());
  }
  result.valid = true;
  return result;
}

std::string AgentStatusBody(const AgentStatusAnswer& answer) {
  core::json::Json doc = core::json::Json::object();
  doc["version"] = answer.version;
  doc["download_url"] = answer.download_url;
  doc["vyn_config"] = VynConfigText(answer);
  doc["md5"] = answer.md5;
  return core::json::Dump(doc);
}

std::string MetaDataDocument(const Identity& identity) {
  core::json::Json meta = core::json::Json::object();
  if (!identity.app_task.empty()) meta["__app_task"] = identity.app_task;
  meta["metering.resourcespeccode"] = identity.resource_spec_code;
  core::json::Json doc = core::json::Json::object();
  doc["uuid"] = identity.uuid;
  doc["project_id"] = identity.project_id;
  doc["meta"] = std::move(meta);
  return core::json::Dump(doc);
}

std::string SecurityKeyDocument(const TemporaryCredentials& credentials, std::chrono::system_clock::time_point now) {
  core::json::Json credential = core::json::Json::object();
  credential["access"] = credentials.access;
  credential["secret"] = credentials.secret;
  credential["securitytoken"] = credentials.securitytoken;
  credential["expires_at"] = FormatExpiry(now + std::chrono::seconds(credentials.lifetime_seconds));
  core::json::Json doc = core::json::Json::object();
  doc["credential"] = std::move(credential);
  return core::json::Dump(doc);
}

std::string AssistHeartbeatBody(bool assist_switch) {
  return std::string("{\"config\":{\"assist_switch\":") + (assist_switch ? "true" : "false") + "}}";
}

std::string PullAnswerBody(const std::vector<PulledTask>& tasks) {
  core::json::Json doc = core::json::Json::object();
  doc["tasks"] = core::json::ToJson(tasks);
  return core::json::Dump(doc);
}

bool UndoesAnEnd(const TaskReply& kept, const TaskReply& arriving) {
  const auto final = [](std::string_view status) {
    return status == "SUCCEEDED" || status == "FAILED" || status == "TIMEOUT" || status == "CANCELED";
  };
  return final(kept.status) && !final(arriving.status);
}

std::expected<ReplyRequest, std::string> ParseReply(std::string_view body) {
  return core::json::Decode<ReplyRequest>(body);
}

std::string ReplyAnswerBody(const ReplyRequest& reply) {
  core::json::Json taken = core::json::Json::array();
  std::set<std::string> seen;
  for (const auto& task : reply.tasks) {
    if (seen.insert(task.invocation_id).second) taken.push_back(task.invocation_id);
  }
  core::json::Json doc = core::json::Json::object();
  doc["succeeded_list"] = std::move(taken);
  doc["failed_list"] = core::json::Json::array();
  return core::json::Dump(doc);
}

std::string BreakBody(std::string_view body) {
  // A prefix of a document followed by an opening brace is never a whole JSON value.
  return std::string(body.substr(0, body.size() / 2)) + "{";
}

std::string Latin1Body(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    const bool two_bytes = (c == 0xc2 || c == 0xc3) && i + 1 < body.size();
    if (two_bytes) {
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(body[++i]) & 0x3f)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace agent::tools::endpoint
