#include "support/fake_endpoint.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "core/http/verify.h"

namespace agent::testing {

FakeEndpoint::FakeEndpoint() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake endpoint: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the accept loop runs, so the constructor waits for it.
  if (!WaitFor([this] { return server_->is_running(); }, std::chrono::seconds(30))) {
    throw std::runtime_error("fake endpoint: server did not start");
  }
}

FakeEndpoint::~FakeEndpoint() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeEndpoint::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeEndpoint::SetReply(const std::string& path, Reply reply) { SetReplies(path, {std::move(reply)}); }

void FakeEndpoint::SetReplies(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(replies);
  route_positions_[path] = 0;
}

void FakeEndpoint::SetDefaultReply(Reply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

void FakeEndpoint::AddCredential(const std::string& access, const std::string& secret) {
  std::lock_guard lock(mutex_);
  secrets_[access] = secret;
}

std::vector<RecordedRequest> FakeEndpoint::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeEndpoint::RequestsTo(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeEndpoint::CountTo(std::string_view path) const { return RequestsTo(path).size(); }

void FakeEndpoint::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

Reply FakeEndpoint::NextReply(const std::string& path) {
  auto it = routes_.find(path);
  if (it == routes_.end()) {
    std::size_t best = 0;
    for (auto r = routes_.begin(); r != routes_.end(); ++r) {
      const std::string& key = r->first;
      if (!key.empty() && key.back() == '*' && path.starts_with(std::string_view(key).substr(0, key.size() - 1)) &&
          key.size() > best) {
        best = key.size();
        it = r;
      }
    }
  }
  if (it == routes_.end() || it->second.empty()) return default_reply_;
  std::size_t& pos = route_positions_[it->first];
  Reply reply = it->second[std::min(pos, it->second.size() - 1)];
  if (pos < it->second.size()) ++pos;
  return reply;
}

void FakeEndpoint::CheckSignature(const httplib::Request& req, RecordedRequest& rec) const {
  const std::string auth = req.get_header_value("Authorization");
  rec.is_signed = req.has_header("Authorization");
  if (!rec.is_signed) return;
  auto parts = core::http::ParseAuthorization(auth);
  if (!parts) {
    rec.signature_error = parts.error();
    return;
  }
  rec.access_key = parts->access;
  std::string secret;
  {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(parts->access);
    if (it == secrets_.end()) {
      rec.signature_error = "unknown access key";
      return;
    }
    secret = it->second;
  }
  const std::string host = req.get_header_value("Host");
  const core::http::ReceivedRequest received{
      .method = req.method,
      .host = host,
      .target = req.target,
      .body = req.body,
      .header_values = [&req](const std::string& name) {
        std::vector<std::string> values;
        for (std::size_t i = 0, n = req.get_header_value_count(name); i < n; ++i) {
          values.push_back(req.get_header_value(name, i));
        }
        return values;
      }};
  if (auto verified = core::http::VerifyAuthorization(auth, *parts, secret, received); !verified) {
    rec.signature_error = verified.error();
    return;
  }
  rec.signature_valid = true;
}

void FakeEndpoint::Handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  rec.body = req.body;
  rec.remote_port = req.remote_port;
  for (const auto& [name, value] : req.headers) {
    // The server adds these for its own use; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    rec.headers.Add(name, value);
  }
  CheckSignature(req, rec);

  Reply reply;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(rec);
    reply = NextReply(rec.path);
  }
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    stop_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.chunked) {
    auto body = std::make_shared<std::string>(std::move(reply.body));
    res.set_chunked_content_provider(reply.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
      if (offset < body->size()) {
        const std::size_t n = std::min<std::size_t>(64 * 1024, body->size() - offset);
        sink.write(body->data() + offset, n);
      } else {
        sink.done();
      }
      return true;
    });
  } else {
    res.set_content(reply.body, reply.content_type);
  }
}

FakeMetadata::FakeMetadata() {
  SetIdentity("i-fake-0001", "p-fake-0001");
  SetCredentials("TMPACCESS", "TMPSECRET", "TMPTOKEN");
}

void FakeMetadata::SetIdentity(const std::string& uuid, const std::string& project_id, const std::string& app_task,
                               const std::string& resource_spec_code) {
  nlohmann::json doc = {
      {"uuid", uuid},
      {"project_id", project_id},
      {"meta", {{"__app_task", app_task}, {"metering.resourcespeccode", resource_spec_code}}},
  };
  SetReply(kMetaDataPath, Reply{.status = 200, .body = doc.dump()});
}

void FakeMetadata::SetCredentials(const std::string& access, const std::string& secret, const std::string& token,
                                  const std::string& expires_at) {
  nlohmann::json doc = {{"credential",
                         {{"access", access}, {"secret", secret}, {"securitytoken", token}, {"expires_at", expires_at}}}};
  SetReply(kSecurityKeyPath, Reply{.status = 200, .body = doc.dump()});
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace agent::testing
