#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/request.h"
#include "runtime/clock.h"
#include "runtime/timings.h"

namespace agent::core::config {
class ConfigStore;
class CredentialState;
}  // namespace agent::core::config

namespace agent::core::http {

// Every answer the agent reads whole is a small JSON document (a heartbeat or pull answer, a
// metadata document); packages go to disk piece by piece under a limit of their own. Several
// exchanges are in flight at once, so this bounds what broken peers can make the agent hold.
inline constexpr std::size_t kDefaultMaxBody = 1024 * 1024;

struct TransportOptions {
  // Largest response body accepted; a larger one aborts the transfer with an error.
  std::size_t max_body = kDefaultMaxBody;
  // PEM bundle of trusted roots; empty means the system's trusted roots. The CaBundleFile of
  // conf.json, once loaded and when set, wins over it. Either one, when set, is the only trust.
  std::string ca_file;
  // The system's folder of trusted roots (hashed names), searched with the system's bundle when
  // no bundle is named; empty means the folder libcurl was built with (/etc/ssl/certs).
  std::string ca_path = {};
};

// Takes a response body piece by piece as it arrives; returning false ends the transfer.
using BodySink = std::function<bool(std::string_view piece)>;

// The agent's HTTP operations, as the services use them; Transport is the real one, tests of
// the services may put a fake in its place.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // The body of whatever answer comes back, the status not looked at. `max_body` 0 means the
  // transport's default limit.
  virtual std::expected<std::string, std::string> HTTPGet(const std::string& url, std::size_t max_body) = 0;
  // HTTPGet for bodies too large to hold: each piece goes to `sink` as it arrives. A body over
  // `max_body` or a sink that refuses a piece ends the transfer with an error; what the sink
  // took until then is the caller's to discard.
  virtual std::expected<void, std::string> HTTPGetTo(const std::string& url, std::size_t max_body,
                                                     const BodySink& sink) = 0;
  // Adds the content type, date, project, authorization and security-token headers, sends the
  // request and updates the credential choice from the answer.
  virtual std::expected<Response, std::string> HTTPSend(Request req, std::string_view service) = 0;

  std::expected<std::string, std::string> HTTPGet(const std::string& url) { return HTTPGet(url, 0); }
};

// The inclusive range of local ports that GetClientPort draws from; {0, 0} when the
// configured first port is outside 1024..65535 and the operating system chooses the port.
struct PortRange {
  int first = 0;
  int last = 0;
};
PortRange ClientPortRange(std::int64_t client_port, std::int64_t port_num);

// HTTP over libcurl. Every exchange uses its own client and connection: bound to a local port
// drawn from the configured range, connect and total time-outs from the timings, never a proxy,
// never a reused connection, no redirects, http and https only, TLS peer and host name
// verified, response body bounded. The libcurl handles under the clients are kept for later
// clients with the settings that every client shares already applied; an exchange sets only
// what belongs to its request and its local port. What a handle keeps is its set-up, its DNS
// cache and its TLS sessions, never a connection: every connection is a new one, closed when its
// exchange ends.
class Transport : public HttpTransport {
 public:
  Transport(config::ConfigStore& store, config::CredentialState& credentials, runtime::Clock& clock,
            runtime::HttpTimings timings, TransportOptions options = {});
  ~Transport() override;

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  using HttpTransport::HTTPGet;
  std::expected<std::string, std::string> HTTPGet(const std::string& url, std::size_t max_body) override;
  std::expected<void, std::string> HTTPGetTo(const std::string& url, std::size_t max_body,
                                             const BodySink& sink) override;
  std::expected<Response, std::string> HTTPSend(Request req, std::string_view service) override;

  // Sets Content-Type, X-Sdk-Date (now, whole seconds, UTC), X-Project-Id, Authorization (empty
  // when signing fails) and, when a token is in force, X-Security-Token. Returns the signing
  // error, which is logged and does not stop a send.
  // Name kept as the design documents have it.
  std::expected<void, std::string> generateAuthHeader(Request& req, std::string_view service);

  // The local port for the next client: 0 (the operating system chooses) when the configured
  // ClientPort is outside 1024..65535, otherwise a uniform draw from ClientPortRange.
  int GetClientPort();

 private:
  struct Handle;
  struct HandleReturner {
    Transport* transport;
    void operator()(Handle* handle) const;
  };
  using HandlePtr = std::unique_ptr<Handle, HandleReturner>;
  struct Client;
  std::unique_ptr<Client> GetHttpClient();
  // Sends `req`; the body goes to `sink` when one is given, into the response otherwise.
  std::expected<Response, std::string> Perform(Client& client, const Request& req, std::size_t max_body,
                                               const BodySink* sink = nullptr);

  // A kept handle whose trusted roots are `roots`, or a new one set up for them.
  HandlePtr TakeHandle(const std::string& roots);
  // Handles of ended exchanges, at most kKeptHandles; the rest are freed.
  static constexpr std::size_t kKeptHandles = 4;
  void KeepHandle(Handle* handle);

  config::ConfigStore& store_;
  config::CredentialState& credentials_;
  runtime::Clock& clock_;
  const runtime::HttpTimings timings_;
  const TransportOptions options_;

  // Names kept as the design documents have them; CLIENT_POINT is also logged under this name.
  std::mutex clientMutex;  // serialises the building of clients and guards CLIENT_POINT
  int CLIENT_POINT = 0;    // local port of the client built last

  std::mutex handles_mutex_;
  std::vector<Handle*> kept_handles_;  // guarded by handles_mutex_; owned, between exchanges
};

}  // namespace agent::core::http
