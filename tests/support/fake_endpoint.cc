#include "support/fake_endpoint.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "core/http/signer.h"

namespace agent::testing {
namespace {

constexpr std::string_view kAuthPrefix = "SDK-HMAC-SHA256 Credential=";

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    out.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

}  // namespace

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
  auto refuse = [&](std::string why) { rec.signature_error = std::move(why); };

  if (!std::string_view(auth).starts_with(kAuthPrefix)) return refuse("unknown algorithm");
  const std::string rest = auth.substr(kAuthPrefix.size());
  const auto signed_pos = rest.find(", SignedHeaders=");
  const auto sig_pos = rest.find(", Signature=");
  if (signed_pos == std::string::npos || sig_pos == std::string::npos || sig_pos < signed_pos) {
    return refuse("malformed Authorization");
  }
  const std::string credential = rest.substr(0, signed_pos);
  const std::string signed_list = rest.substr(signed_pos + 16, sig_pos - signed_pos - 16);

  // Credential = access/date/region/service/sdk_request; the access key may hold a slash.
  std::vector<std::string> parts = Split(credential, '/');
  if (parts.size() < 5 || parts.back() != "sdk_request") return refuse("malformed credential scope");
  const std::string service = parts[parts.size() - 2];
  const std::string region = parts[parts.size() - 3];
  std::string access;
  for (std::size_t i = 0; i + 4 < parts.size(); ++i) access += (i > 0 ? "/" : "") + parts[i];
  rec.access_key = access;

  std::string secret;
  {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(access);
    if (it == secrets_.end()) return refuse("unknown access key");
    secret = it->second;
  }

  core::http::Request rebuilt;
  rebuilt.method = req.method;
  rebuilt.url = "http://" + req.get_header_value("Host") + req.target;
  if (!req.body.empty()) rebuilt.body = req.body;
  for (const std::string& name : Split(signed_list, ';')) {
    if (name == "host") continue;
    // The server library drops header lines with an empty value, so a signed header that
    // arrived empty is missing here: it stands for one empty value.
    const std::size_t count = req.get_header_value_count(name);
    if (count == 0) rebuilt.headers.Add(name, "");
    for (std::size_t i = 0; i < count; ++i) rebuilt.headers.Add(name, req.get_header_value(name, i));
  }
  core::http::Signer signer{.AccessKey = access, .SecretKey = secret, .AKSKToken = "", .Region = region,
                            .Service = service, .reqTime = {}};
  auto expected = signer.GetAuthorization(&rebuilt);
  if (!expected) return refuse(expected.error());
  if (*expected != auth) return refuse("signature mismatch");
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
