#include "endpoint.h"

#include <fmt/chrono.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>

#include "connection.h"
#include "control_token.h"
#include "web.h"

namespace agent::tools::endpoint {
namespace {

constexpr std::string_view kOtherPaths = "(other paths)";

// The server library adds these for its own use; they were not sent.
bool IsServerHeader(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

bool IsSecretHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "X-Security-Token") ||
         EqualFold(name, kControlTokenHeader);
}

std::string ErrorBody(std::string_view message) {
  core::json::Json doc = core::json::Json::object();
  doc["error"] = std::string(message);
  return core::json::Dump(doc);
}

std::int64_t NowMillis(std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// Bytes of a generated body: lines of text that are no JSON document, whatever their number.
void FillerBytes(std::size_t offset, char* out, std::size_t length) {
  static constexpr std::string_view kLine = "filler bytes of an oversized answer\n";
  for (std::size_t i = 0; i < length; ++i) out[i] = kLine[(offset + i) % kLine.size()];
}

}  // namespace

Endpoint::Endpoint(Settings settings, EndpointOptions options)
    : options_(std::move(options)),
      control_token_(NewControlToken()),
      scheme_(options_.tls_cert.empty() && options_.tls_key.empty() ? "http" : "https"),
      server_(NewGuardedServer(options_.limits, options_.tls_cert, options_.tls_key)),
      settings_(std::make_shared<const Settings>(settings)),
      pending_tasks_(settings.tasks.begin(), settings.tasks.end()),
      started_(NowMillis(std::chrono::system_clock::now())),
      dashboard_(started_) {
  dashboard_.TasksQueued(settings.tasks, started_);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    try {
      Handle(req, res);
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(ErrorBody(e.what()), "application/json");
    }
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->set_payload_max_length(kMaxPayload);
  // Every answer carries the server's clock, as HTTP servers do: agent-check compares the host's
  // clock with it.
  server_->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    if (gmtime_r(&now, &utc) != nullptr) res.set_header("Date", fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", utc));
  });
}

Endpoint::~Endpoint() { Stop(); }

std::expected<int, std::string> Endpoint::Start() {
  if (!IsLoopbackAddress(options_.bind_address)) {
    return std::unexpected("refusing to bind " + options_.bind_address + ": only loopback addresses are allowed");
  }
  if (!server_->is_valid()) return std::unexpected("cannot load the TLS certificate or key");
  if (control_token_.empty()) return std::unexpected("no random bytes for the control token");
  if (!options_.record_file.empty()) {
    std::lock_guard lock(record_mutex_);
    record_.open(options_.record_file, std::ios::app);
    if (!record_) return std::unexpected("cannot open record file " + options_.record_file);
  }
  // Written before the port is bound, so that no failure leaves a bound port behind; and so
  // the file is there once the endpoint says it listens.
  if (!options_.control_token_file.empty()) {
    if (auto written = WriteTokenFile(options_.control_token_file, control_token_); !written) {
      return std::unexpected(written.error());
    }
    token_file_written_ = true;
  }
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.bind_address);
    if (port_ <= 0) {
      RemoveTokenFile();
      return std::unexpected("cannot bind " + options_.bind_address);
    }
  } else {
    if (!server_->bind_to_port(options_.bind_address, options_.port)) {
      RemoveTokenFile();
      return std::unexpected("cannot bind " + options_.bind_address + ":" + std::to_string(options_.port));
    }
    port_ = options_.port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs, so Start returns after it does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected("server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port_;
}

void Endpoint::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  RemoveTokenFile();
}

void Endpoint::RemoveTokenFile() {
  if (!token_file_written_) return;
  std::error_code ec;
  std::filesystem::remove(options_.control_token_file, ec);
  token_file_written_ = false;
}

std::vector<RecordedRequest> Endpoint::Requests(std::string_view path, std::uint64_t since) const {
  std::vector<RecordedRequest> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [bucket, list] : requests_) {
      for (const auto& rec : list) {
        if ((path.empty() || rec.path == path) && rec.seq > since) out.push_back(rec);
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  return out;
}

void Endpoint::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void Endpoint::ReplaceSettings(Settings settings) {
  dashboard_.TasksQueued(settings.tasks, NowMillis(std::chrono::system_clock::now()));
  std::lock_guard lock(mutex_);
  pending_tasks_.assign(settings.tasks.begin(), settings.tasks.end());
  misbehaviour_used_.clear();
  settings_ = std::make_shared<const Settings>(std::move(settings));
}

void Endpoint::ReplaceMisbehaviour(std::map<std::string, Misbehaviour> misbehaviour) {
  std::lock_guard lock(mutex_);
  auto settings = std::make_shared<Settings>(*settings_);
  settings->misbehaviour = std::move(misbehaviour);
  misbehaviour_used_.clear();
  settings_ = std::move(settings);
}

void Endpoint::QueueTasks(std::vector<PulledTask> tasks) {
  dashboard_.TasksQueued(tasks, NowMillis(std::chrono::system_clock::now()));
  std::lock_guard lock(mutex_);
  for (auto& task : tasks) pending_tasks_.push_back(std::move(task));
}

std::vector<PulledTask> Endpoint::PendingTasks() const {
  std::lock_guard lock(mutex_);
  return {pending_tasks_.begin(), pending_tasks_.end()};
}

std::vector<TaskReply> Endpoint::TaskReplies() const {
  std::lock_guard lock(mutex_);
  std::vector<TaskReply> out;
  for (const auto& id : reply_order_) out.push_back(replies_.at(id));
  return out;
}

void Endpoint::Handle(const httplib::Request& req, httplib::Response& res) {
  if (ServeWeb(req, res)) return;
  const Route route = ClassifyPath(req.path);
  if (route.kind == RouteKind::kControl) {
    HandleControl(route, req, res);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  std::shared_ptr<const Settings> settings;
  {
    std::lock_guard lock(mutex_);
    settings = settings_;
  }

  RecordedRequest rec;
  rec.time = NowMillis(now);
  rec.method = req.method;
  rec.path = req.path;
  rec.route = route.name;
  rec.project = route.project;
  rec.instance = route.instance;
  rec.package = route.package;
  rec.body_size = req.body.size();

  IncomingRequest incoming{.method = req.method, .target = req.target, .host = req.get_header_value("Host"),
                           .headers = {}, .body = req.body};
  for (const auto& [name, value] : req.headers) {
    if (IsServerHeader(name)) continue;
    incoming.headers.emplace_back(name, value);
    std::string& kept = rec.headers[name];
    const std::string shown = IsSecretHeader(name) ? "(hidden)" : value;
    kept = kept.empty() ? shown : kept + ", " + shown;
  }

  // Requests to unknown paths are checked too: their bodies are kept only when an agent signed
  // them.
  bool authorised = true;
  if (route.kind == RouteKind::kApi || route.kind == RouteKind::kUnknown) {
    const AuthResult auth = CheckSignature(incoming, *settings, now);
    rec.is_signed = auth.is_signed;
    rec.valid = auth.valid;
    rec.access_key = auth.access_key;
    rec.auth_error = auth.error;
    if (route.kind == RouteKind::kApi) authorised = auth.valid || options_.no_auth;
  }
  const bool keep_body = rec.valid || (route.kind == RouteKind::kApi && authorised);
  // A body that is not kept is still read by the dashboard, to tell whose failed signature it
  // was; a large one is not even copied.
  if (keep_body || req.body.size() <= kMaxBodySeen) {
    rec.body = req.body.substr(0, kMaxStoredBody);
    rec.body_truncated = req.body.size() > kMaxStoredBody;
  }

  std::optional<Misbehaviour> misbehaviour;
  {
    std::lock_guard lock(mutex_);
    if (auto it = settings->misbehaviour.find(route.name); it != settings->misbehaviour.end()) {
      std::int64_t& used = misbehaviour_used_[route.name];
      if (it->second.times == 0 || used < it->second.times) {
        ++used;
        misbehaviour = it->second;
      }
    }
  }
  const bool body_replaced =
      misbehaviour && (misbehaviour->body.has_value() || misbehaviour->broken_body || misbehaviour->body_bytes > 0);
  const bool replaced = body_replaced || (misbehaviour && misbehaviour->status != 0);

  Answer answer;
  if (authorised) {
    answer = NormalAnswer(route, req.method, req.body, *settings, !replaced);
  } else {
    answer = Answer{.status = 401, .body = ErrorBody("signature check failed: " + rec.auth_error)};
  }
  if (replaced) {
    if (misbehaviour->status != 0) answer.status = static_cast<int>(misbehaviour->status);
    if (misbehaviour->body) {
      answer.body = misbehaviour->body_latin1 ? Latin1Body(*misbehaviour->body) : *misbehaviour->body;
    }
    if (misbehaviour->broken_body) answer.body = BreakBody(answer.body);
  }
  rec.status = answer.status;
  Store(std::move(rec), keep_body);

  if (misbehaviour && misbehaviour->delay_ms > 0) {
    std::unique_lock lock(mutex_);
    stop_cv_.wait_for(lock, std::chrono::milliseconds(misbehaviour->delay_ms), [this] { return stopping_; });
  }
  res.status = answer.status;
  SendBody(req, res, std::move(answer), misbehaviour, body_replaced);
}

void Endpoint::SendBody(const httplib::Request& req, httplib::Response& res, Answer answer,
                        const std::optional<Misbehaviour>& misbehaviour, bool body_replaced) {
  const bool cut = misbehaviour && (misbehaviour->cut_after_bytes >= 0 || misbehaviour->reset);
  const bool generated = misbehaviour && misbehaviour->body_bytes > 0;
  const bool chunked = misbehaviour && misbehaviour->chunked;
  if (!cut && !generated && !chunked && (answer.file.empty() || body_replaced)) {
    res.set_content(answer.body, answer.content_type);
    return;
  }

  // Writes the bytes [offset, offset + length) of the body into `out`; gives how many it wrote.
  using Source = std::function<std::size_t(std::size_t offset, char* out, std::size_t length)>;
  std::size_t size = 0;
  Source source;
  if (generated) {
    size = static_cast<std::size_t>(misbehaviour->body_bytes);
    answer.content_type = "application/octet-stream";
    source = [](std::size_t offset, char* out, std::size_t length) {
      FillerBytes(offset, out, length);
      return length;
    };
  } else if (!answer.file.empty() && !body_replaced) {
    size = static_cast<std::size_t>(answer.file_size);
    auto in = std::make_shared<std::ifstream>(answer.file, std::ios::binary);
    source = [in](std::size_t offset, char* out, std::size_t length) {
      in->seekg(static_cast<std::streamoff>(offset));
      in->read(out, static_cast<std::streamsize>(length));
      return static_cast<std::size_t>(std::max<std::streamsize>(0, in->gcount()));
    };
  } else {
    size = answer.body.size();
    auto body = std::make_shared<const std::string>(std::move(answer.body));
    source = [body](std::size_t offset, char* out, std::size_t length) {
      return body->copy(out, length, offset);
    };
  }

  // The whole size is announced (unless chunked); a cut ends the connection short of it.
  const std::size_t end = cut ? std::min<std::size_t>(size, static_cast<std::size_t>(
                                                                  std::max<std::int64_t>(0, misbehaviour->cut_after_bytes)))
                              : size;
  const bool reset = cut && misbehaviour->reset;
  const std::string peer = req.remote_addr;
  const int peer_port = req.remote_port;
  const int local_port = port_;
  auto provide = [source = std::move(source), size, end, cut, reset, chunked, peer, peer_port, local_port](
                     std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    if (offset >= end) {
      if (!cut) {
        sink.done();  // only a chunked answer comes here: its end is the end of the body
        return true;
      }
      if (reset) (void)ResetConnection(peer, peer_port, local_port);
      return false;  // the server library drops the connection
    }
    char buffer[64 * 1024];
    const std::size_t wanted = std::min({length, sizeof buffer, end - offset});
    const std::size_t got = source(offset, buffer, wanted);
    // A file that shrank since its size was taken ends the answer early.
    if (got == 0 || !sink.write(buffer, got)) return false;
    if (chunked && !cut && offset + got >= size) sink.done();
    return true;
  };
  if (chunked) {
    res.set_chunked_content_provider(answer.content_type, [provide = std::move(provide)](
                                                              std::size_t offset, httplib::DataSink& sink) mutable {
      return provide(offset, 64 * 1024, sink);
    });
  } else {
    res.set_content_provider(size, answer.content_type, std::move(provide));
  }
}

Endpoint::Answer Endpoint::NormalAnswer(const Route& route, const std::string& method, const std::string& body,
                                        const Settings& settings, bool side_effects) {
  const auto now = std::chrono::system_clock::now();
  switch (route.kind) {
    case RouteKind::kMetadata:
      if (method != "GET") return {.status = 405, .body = ErrorBody("GET only")};
      if (route.name == "meta_data.json") return {.status = 200, .body = MetaDataDocument(settings.identity)};
      if (settings.temporary_credentials.access.empty()) {
        return {.status = 404, .body = ErrorBody("no temporary credentials")};
      }
      return {.status = 200, .body = SecurityKeyDocument(settings.temporary_credentials, now)};
    case RouteKind::kPackage: {
      if (method != "GET") return {.status = 405, .body = ErrorBody("GET only")};
      auto it = settings.packages.find(route.package);
      if (it == settings.packages.end()) return {.status = 404, .body = ErrorBody("no such package")};
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(it->second, ec);
      if (ec || !std::ifstream(it->second, std::ios::binary)) {
        return {.status = 500, .body = ErrorBody("cannot open package file")};
      }
      return {.status = 200, .content_type = "application/octet-stream", .file = it->second, .file_size = size};
    }
    case RouteKind::kApi:
      break;
    case RouteKind::kControl:
    case RouteKind::kUnknown:
      return {.status = 404, .body = ErrorBody("no such path")};
  }

  if (method != "POST") return {.status = 405, .body = ErrorBody("POST only")};
  if (!body.empty() && !core::json::Parse(body)) return {.status = 400, .body = ErrorBody("body is not JSON")};
  if (route.name == "agent-status") return {.status = 200, .body = AgentStatusBody(settings.agent_status)};
  if (route.name == "heartbeat") return {.status = 200, .body = AssistHeartbeatBody(settings.assist_switch)};
  if (route.name == "task/pull") {
    std::lock_guard lock(mutex_);
    std::vector<PulledTask> tasks(pending_tasks_.begin(), pending_tasks_.end());
    if (side_effects) pending_tasks_.clear();
    if (side_effects && !tasks.empty()) dashboard_.TasksHandedOut(tasks, route.instance, NowMillis(now));
    return {.status = 200, .body = PullAnswerBody(tasks)};
  }
  if (route.name == "task/reply") {
    auto reply = ParseReply(body);
    if (!reply) return {.status = 400, .body = ErrorBody(reply.error())};
    if (side_effects) {
      std::lock_guard lock(mutex_);
      for (const auto& task : reply->tasks) {
        if (!replies_.contains(task.invocation_id)) {
          if (replies_.size() >= kMaxReplies) continue;
          reply_order_.push_back(task.invocation_id);
        }
        if (auto kept = replies_.find(task.invocation_id); kept != replies_.end() && UndoesAnEnd(kept->second, task)) {
          continue;
        }
        replies_[task.invocation_id] = task;
      }
    }
    return {.status = 200, .body = ReplyAnswerBody(*reply)};
  }
  // "/metric-data", "/detailed-metric-data", "/process-info", "/events".
  return {.status = 201, .body = ""};
}

void Endpoint::Store(RecordedRequest rec, bool keep_body) {
  // The dashboard tells whose failed signatures these are from the body, and keeps only short
  // fields of requests it did not accept.
  dashboard_.Take(rec);
  if (!keep_body) {
    rec.body.clear();
    rec.body_truncated = false;
  }
  {
    std::lock_guard lock(mutex_);
    rec.seq = next_seq_++;
    std::string bucket = rec.path;
    if (!requests_.contains(bucket) && requests_.size() >= kMaxPaths) bucket = kOtherPaths;
    auto& list = requests_[bucket];
    list.push_back(rec);
    while (list.size() > std::max<std::size_t>(options_.keep_per_path, 1)) list.pop_front();
  }
  if (options_.verbose) {
    std::fprintf(stderr, "agent-endpoint: #%llu %s %s -> %lld%s%s\n", static_cast<unsigned long long>(rec.seq),
                 rec.method.c_str(), rec.path.c_str(), static_cast<long long>(rec.status),
                 rec.is_signed ? (rec.valid ? " (signature valid)" : " (signature invalid: ") : "",
                 rec.is_signed && !rec.valid ? (rec.auth_error + ")").c_str() : "");
  }
  std::lock_guard lock(record_mutex_);
  if (record_.is_open()) {
    record_ << core::json::Encode(rec) << '\n';
    record_.flush();
  }
}

void Endpoint::HandleControl(const Route& route, const httplib::Request& req, httplib::Response& res) {
  auto reply = [&](int status, const std::string& body, const char* type = "application/json") {
    res.status = status;
    res.set_content(body, type);
  };
  if (auto refused = RefusalOfControl(req, scheme_, control_token_)) return reply(403, ErrorBody(*refused));
  if (HandleDashboardControl(route, req, res)) return;
  if (route.name == "requests") {
    if (req.method == "DELETE") {
      ClearRequests();
      return reply(204, "");
    }
    if (req.method != "GET") return reply(405, ErrorBody("GET or DELETE"));
    std::uint64_t since = 0;
    if (const std::string text = req.get_param_value("since"); !text.empty()) {
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), since);
      if (ec != std::errc() || end != text.data() + text.size()) return reply(400, ErrorBody("bad since"));
    }
    return reply(200, core::json::Encode(Requests(req.get_param_value("path"), since)));
  }
  if (route.name == "settings") {
    if (req.method == "GET") {
      std::lock_guard lock(mutex_);
      return reply(200, RedactedSettingsJson(*settings_));
    }
    if (req.method != "POST") return reply(405, ErrorBody("GET or POST"));
    auto settings = ParseSettings(req.body);
    if (!settings) return reply(400, ErrorBody(settings.error()));
    ReplaceSettings(std::move(*settings));
    return reply(204, "");
  }
  if (route.name == "misbehaviour") {
    if (req.method != "POST") return reply(405, ErrorBody("POST only"));
    auto misbehaviour = ParseMisbehaviour(req.body);
    if (!misbehaviour) return reply(400, ErrorBody(misbehaviour.error()));
    ReplaceMisbehaviour(std::move(*misbehaviour));
    return reply(204, "");
  }
  if (route.name == "tasks") {
    if (req.method == "GET") {
      core::json::Json doc = core::json::Json::object();
      doc["pending"] = core::json::ToJson(PendingTasks());
      doc["replies"] = core::json::ToJson(TaskReplies());
      return reply(200, core::json::Dump(doc));
    }
    if (req.method != "POST") return reply(405, ErrorBody("GET or POST"));
    auto tasks = ParseTasks(req.body);
    if (!tasks) return reply(400, ErrorBody(tasks.error()));
    QueueTasks(std::move(*tasks));
    return reply(204, "");
  }
  if (route.name == "summary") {
    if (req.method != "GET") return reply(405, ErrorBody("GET only"));
    return reply(200, Summarize(Requests()), "text/plain");
  }
  reply(404, ErrorBody("no such control path"));
}

}  // namespace agent::tools::endpoint
