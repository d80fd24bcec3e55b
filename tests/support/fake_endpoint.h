#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/http/request.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace agent::testing {

// How the fake answers one request.
struct Reply {
  int status = 200;
  std::string body = "{}";
  std::chrono::milliseconds delay{0};  // wait before answering (cut short when the fake stops)
  bool chunked = false;                // send the body without a Content-Length
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};  // extra response headers
};

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded path
  std::string target;  // path and query as sent
  core::http::Headers headers;  // header lines with an empty value are not seen
  std::string body;
  int remote_port = 0;  // local port of the client
  // Signed: the request carries an Authorization header. Valid: it is the signature that the
  // same derivation gives with the secret key registered for its access key.
  bool is_signed = false;
  bool signature_valid = false;
  std::string access_key;
  std::string signature_error;  // why the signature was refused
};

// An HTTP server on 127.0.0.1 (port chosen by the system) in this process. It records every
// request, checks signatures, and answers per path as the test says: replies given as a list
// are used in order and the last one repeats; a path ending in "*" matches every path with that
// prefix; anything else gets `default` (200 "{}").
class FakeEndpoint {
 public:
  FakeEndpoint();
  virtual ~FakeEndpoint();

  FakeEndpoint(const FakeEndpoint&) = delete;
  FakeEndpoint& operator=(const FakeEndpoint&) = delete;

  int Port() const { return port_; }
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"

  void SetReply(const std::string& path, Reply reply);
  void SetReplies(const std::string& path, std::vector<Reply> replies);
  void SetDefaultReply(Reply reply);
  // Signatures made with `access` are checked with `secret`.
  void AddCredential(const std::string& access, const std::string& secret);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  std::size_t CountTo(std::string_view path) const;
  void ClearRequests();

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  Reply NextReply(const std::string& path);
  void CheckSignature(const httplib::Request& req, RecordedRequest& rec) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;                                // guarded by mutex_
  std::map<std::string, std::vector<Reply>> routes_;     // guarded by mutex_
  std::map<std::string, std::size_t> route_positions_;   // guarded by mutex_
  Reply default_reply_;                                  // guarded by mutex_
  std::map<std::string, std::string> secrets_;           // guarded by mutex_
  std::vector<RecordedRequest> requests_;                // guarded by mutex_
};

// The instance metadata service: "/openstack/latest/meta_data.json" and
// "/openstack/latest/securitykey", with a valid identity and long-lived temporary credentials
// until the test sets others.
class FakeMetadata : public FakeEndpoint {
 public:
  static constexpr const char* kMetaDataPath = "/openstack/latest/meta_data.json";
  static constexpr const char* kSecurityKeyPath = "/openstack/latest/securitykey";

  FakeMetadata();

  void SetIdentity(const std::string& uuid, const std::string& project_id, const std::string& app_task = "",
                   const std::string& resource_spec_code = "s3.small.1");
  void SetCredentials(const std::string& access, const std::string& secret, const std::string& token,
                      const std::string& expires_at = "2099-01-01T00:00:00.000000Z");
};

// Polls `predicate` until it holds or `timeout` passes; true when it held.
bool WaitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::seconds(20),
             std::chrono::milliseconds poll = std::chrono::milliseconds(5));

}  // namespace agent::testing
