#include "core/http/transport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/http/signer.h"
#include "core/metadata/metadata.h"
#include "support/certificates.h"
#include "support/fake_endpoint.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::core::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeEndpoint;
using testing::WriteHashedCaFolder;
using testing::WriteSelfSignedCert;
using testing::FakeMetadata;
using testing::LogCapture;
using testing::Reply;

runtime::HttpTimings FastHttp() { return {.connect_timeout = 5s, .total_timeout = 10s}; }

// A temporary directory holding one conf.json.
struct ConfDir : agent::testing::TempDir {
  explicit ConfDir(const std::string& conf_json) : TempDir("http") { Write("conf.json", conf_json); }
};

std::string Conf(const std::string& fields) {
  // Every address on loopback, so a load never reaches a real metadata service.
  return "{\"MetadataEndpoint\":\"http://127.0.0.1:1\"" + (fields.empty() ? "" : "," + fields) + "}";
}

// One configuration store, credential state and transport over a conf.json.
struct Rig {
  explicit Rig(const std::string& fields, runtime::HttpTimings timings = FastHttp(), TransportOptions options = {})
      : dir(Conf(fields)),
        store(dir.Path(), credentials, clock, files,
              runtime::ConfigTimings{.init_retry = 10ms, .reload_retry = 10ms}),
        transport(store, credentials, clock, timings, std::move(options)) {}

  ConfDir dir;
  runtime::SystemClock clock;
  runtime::SystemFiles files;
  config::CredentialState credentials;
  config::ConfigStore store;
  Transport transport;
};

// Takes one connection on 127.0.0.1, keeps the request bytes exactly as they arrived and
// answers 200 with an empty JSON object: for checks the HTTP server library cannot make
// (it drops header lines with an empty value).
class RawServer {
 public:
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "raw server: cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return;
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      const auto head_end = received_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto at = received_.substr(0, head_end).find("\r\nContent-Length: ");
        if (at != std::string::npos) length = std::stoul(received_.substr(at + 18));
        if (received_.size() >= head_end + 4 + length) break;
      }
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, 1000) <= 0) continue;
      const ssize_t n = ::recv(conn, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

// Answers every request with HTTP/1.1 200 and no "Connection: close", so a client could keep
// the connection for another request, and notes for each connection it accepts the requests it
// carried and whether the client closed it after the answer.
class ConnectionCountingServer {
 public:
  struct Connection {
    std::vector<std::string> requests;  // the request line and headers of each request
    bool closed_by_client = false;
  };

  explicit ConnectionCountingServer(int connections) : expected_(connections) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "counting server: cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ConnectionCountingServer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits until the expected connections have ended (or the server gave up on them).
  std::vector<Connection> Connections() {
    if (thread_.joinable()) thread_.join();
    return connections_;
  }

 private:
  void Serve() {
    for (int i = 0; i < expected_; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      connections_.push_back(ServeConnection(conn));
      ::close(conn);
    }
  }

  // Answers requests on `conn` until the client closes it; a client that keeps it open past the
  // deadline leaves closed_by_client false.
  static Connection ServeConnection(int conn) {
    Connection seen;
    std::string pending;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto head_end = pending.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto at = pending.substr(0, head_end).find("\r\nContent-Length: ");
        if (at != std::string::npos) length = std::stoul(pending.substr(at + 18));
        if (pending.size() >= head_end + 4 + length) {
          seen.requests.push_back(pending.substr(0, head_end));
          pending.erase(0, head_end + 4 + length);
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}";
          (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
          continue;
        }
      }
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, 1000) <= 0) continue;
      const ssize_t n = ::recv(conn, buffer, sizeof(buffer), 0);
      if (n == 0) {
        seen.closed_by_client = true;
        break;
      }
      if (n < 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    return seen;
  }

  int expected_ = 0;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<Connection> connections_;
};

Request Post(const std::string& url, std::string body = "{\"a\":1}") {
  return Request{.method = "POST", .url = url, .headers = {}, .body = std::move(body)};
}

TEST(ClientPort, RangeFollowsTheConfiguredPorts) {
  const struct {
    std::int64_t client_port;
    std::int64_t port_num;
    int first;
    int last;
  } cases[] = {
      {60000, 10000, 60000, 65535},  // range cut at the top of the port space
      {0, 10, 0, 0},                 // missing: the operating system chooses
      {20000, 0, 20000, 20199},      // missing size: 200 ports
      {20000, -3, 20000, 20199},
      {1023, 10, 0, 0},
      {1024, 1, 1024, 1024},
      {65535, 5, 65535, 65535},
      {65536, 5, 0, 0},
      {-1, 5, 0, 0},
      {30000, 7, 30000, 30006},
      // Sizes near the top of the integer range are cut like any other, without overflowing.
      {60000, std::numeric_limits<std::int64_t>::max(), 60000, 65535},
      {1024, std::numeric_limits<std::int64_t>::max() - 1000, 1024, 65535},
      {65535, std::numeric_limits<std::int64_t>::max(), 65535, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.client_port) + "/" + std::to_string(c.port_num));
    const PortRange range = ClientPortRange(c.client_port, c.port_num);
    EXPECT_EQ(range.first, c.first);
    EXPECT_EQ(range.last, c.last);

    Rig rig("\"ClientPort\":" + std::to_string(c.client_port) + ",\"PortNum\":" + std::to_string(c.port_num));
    (void)rig.store.GetConfig();
    int low = 70000;
    int high = -1;
    for (int i = 0; i < 3000; ++i) {
      const int port = rig.transport.GetClientPort();
      low = std::min(low, port);
      high = std::max(high, port);
    }
    EXPECT_GE(low, c.first);
    EXPECT_LE(high, c.last);
    // The draws spread over the range (the chance of missing either end is negligible).
    EXPECT_LE(low, c.first + (c.last - c.first) / 8);
    EXPECT_GE(high, c.last - (c.last - c.first) / 8);
  }
}

TEST(ClientPort, NoConfigurationYetMeansSystemPortWithoutStartingALoad) {
  Rig rig("\"ClientPort\":20000");
  EXPECT_EQ(rig.transport.GetClientPort(), 0);
  EXPECT_FALSE(rig.store.HasConfig());
}

TEST(Transport, SendBindsTheDrawnLocalPortAndLogsTheClient) {
  FakeEndpoint endpoint;
  LogCapture logs;
  const int first = 40000 + static_cast<int>(::getpid() % 20) * 1000;
  Rig rig("\"ClientPort\":" + std::to_string(first) + ",\"PortNum\":1000");
  (void)rig.store.GetConfig();

  // A drawn port can still be busy (TIME_WAIT of an earlier run): that send fails with a
  // bind error and the next one draws again.
  int sent = 0;
  for (int attempt = 0; attempt < 20 && sent < 3; ++attempt) {
    if (rig.transport.HTTPSend(Post(endpoint.BaseUrl() + "/V1.0/p/metric-data"), "VYN").has_value()) ++sent;
  }
  ASSERT_EQ(sent, 3);
  const auto requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), 3u);

  // Each client's line names the previous client's port and its own.
  const std::string prefix = "New client had create, CLIENT_POINT: ";
  std::vector<std::pair<int, int>> clients;
  for (const auto& r : logs.Records()) {
    if (r.level != spdlog::level::debug || !r.message.starts_with(prefix)) continue;
    int previous = 0;
    int port = 0;
    ASSERT_EQ(std::sscanf(r.message.c_str() + prefix.size(), "%d , GetClientPort: %d", &previous, &port), 2)
        << r.message;
    clients.emplace_back(previous, port);
  }
  ASSERT_GE(clients.size(), 3u);
  EXPECT_EQ(clients[0].first, 0);
  for (std::size_t i = 1; i < clients.size(); ++i) EXPECT_EQ(clients[i].first, clients[i - 1].second);
  for (const auto& r : requests) {
    EXPECT_GE(r.remote_port, first);
    EXPECT_LT(r.remote_port, first + 1000);
    EXPECT_TRUE(std::any_of(clients.begin(), clients.end(), [&](auto c) { return c.second == r.remote_port; }))
        << r.remote_port;
  }
}

TEST(Transport, SendAddsHeadersAndAValidSignature) {
  const struct {
    const char* project;
    const char* token;
  } cases[] = {
      {"p-1", "TOKEN-1"},
      {"", "TOKEN-2"},  // an empty project header is still sent and signed
      {"p-3", ""},      // no token: no security-token header
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.project) + "/" + c.token);
    FakeEndpoint endpoint;
    endpoint.AddCredential("TAK", "TSK");
    endpoint.SetReply("/V1.0/p/agent-status", Reply{.status = 200, .body = "{\"ok\":true}"});
    LogCapture logs;
    Rig rig("\"ProjectId\":\"" + std::string(c.project) + "\",\"RegionId\":\"region-1\"");
    rig.credentials.SetApi({.access = "TAK", .secret = "TSK", .securitytoken = c.token, .expires_at = ""});

    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto response = rig.transport.HTTPSend(Post(endpoint.BaseUrl() + "/V1.0/p/agent-status", "{\"x\":\"y\"}"), "HB");
    const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "{\"ok\":true}");
    EXPECT_EQ(response->headers.Get("content-type"), "application/json");

    const auto requests = endpoint.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "{\"x\":\"y\"}");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(r.headers.Get("X-Project-Id"), c.project);
    auto date = ParseDateTime(r.headers.Get("X-Sdk-Date"));
    ASSERT_TRUE(date.has_value()) << r.headers.Get("X-Sdk-Date");
    EXPECT_GE(*date, before);
    EXPECT_LE(*date, after);
    EXPECT_TRUE(r.headers.Get("Authorization")
                    .starts_with("SDK-HMAC-SHA256 Credential=TAK/" + FormatDate(*date) +
                                 "/region-1/HB/sdk_request, SignedHeaders=content-type;host;x-project-id;x-sdk-date, "
                                 "Signature="))
        << r.headers.Get("Authorization");
    EXPECT_TRUE(r.is_signed);
    EXPECT_TRUE(r.signature_valid) << r.signature_error;
    EXPECT_EQ(r.headers.Has("X-Security-Token"), std::string(c.token).size() > 0);
    EXPECT_EQ(r.headers.Get("X-Security-Token"), c.token);
    EXPECT_FALSE(r.headers.Has("Accept"));
    EXPECT_FALSE(r.headers.Has("Expect"));

    for (const auto& rec : logs.Records()) {
      EXPECT_EQ(rec.message.find("TSK"), std::string::npos) << rec.message;
      EXPECT_EQ(rec.message.find("Signature="), std::string::npos) << rec.message;
      if (std::string(c.token).size() > 0) {
        EXPECT_EQ(rec.message.find(c.token), std::string::npos) << rec.message;
      }
    }
  }
}

TEST(Transport, WireCarriesEmptyHeadersAndNothingUnasked) {
  const struct {
    const char* name;
    const char* path;
    bool signs;
  } cases[] = {
      {"signed", "/V1.0//metric-data", true},
      // A URL the signer cannot read (a broken escape) still goes out, with an empty Authorization.
      {"signing fails", "/V1.0/%zz/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    LogCapture logs;
    Rig rig("\"ProjectId\":\"\"");
    auto response = rig.transport.HTTPSend(Post(server.BaseUrl() + c.path, "{}"), "VYN");
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 200);
    const std::string wire = server.Received();
    EXPECT_TRUE(wire.starts_with(std::string("POST ") + c.path + " HTTP/1.1\r\n")) << wire;
    EXPECT_NE(wire.find("\r\nX-Project-Id:\r\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find("\r\nContent-Type: application/json; charset=UTF-8\r\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find("\r\nX-Sdk-Date: "), std::string::npos) << wire;
    EXPECT_EQ(wire.find("\r\nAccept:"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("\r\nExpect:"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("\r\nX-Security-Token:"), std::string::npos) << wire;
    EXPECT_TRUE(wire.ends_with("\r\n\r\n{}")) << wire;
    if (c.signs) {
      EXPECT_NE(wire.find("\r\nAuthorization: SDK-HMAC-SHA256 Credential=/"), std::string::npos) << wire;
      EXPECT_FALSE(logs.Contains("Get authorization header error")) << logs.Dump();
    } else {
      EXPECT_NE(wire.find("\r\nAuthorization:\r\n"), std::string::npos) << wire;
      EXPECT_TRUE(logs.Contains(spdlog::level::err, "Get authorization header error, error is ")) << logs.Dump();
    }
  }
}

// Handles are kept between exchanges, connections never: each exchange, whatever method the
// exchange before it used on the same handle, opens a connection of its own, carries one
// request with its own method and body, and is closed by the agent once the answer is read,
// although the server would keep it open.
TEST(Transport, EveryExchangeOnAConnectionOfItsOwnClosedAfterTheAnswer) {
  const struct {
    const char* method;
    const char* path;
    std::optional<std::string> body;
  } exchanges[] = {
      {"POST", "/V1.0/p/metric-data", std::string("{\"a\":1}")},
      {"GET", "/openstack/latest/meta_data.json", std::nullopt},
      {"POST", "/V1.0/p/task/pull/i-1", std::nullopt},
      {"GET", "/openstack/latest/securitykey", std::nullopt},
      {"POST", "/V1.0/p/agent-status", std::string("{\"b\":2}")},
  };
  constexpr int kExchanges = static_cast<int>(std::size(exchanges));
  ConnectionCountingServer server(kExchanges);
  Rig rig("\"ProjectId\":\"p\"");
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.path);
    if (std::string_view(e.method) == "GET") {
      auto body = rig.transport.HTTPGet(server.BaseUrl() + e.path);
      ASSERT_TRUE(body.has_value()) << body.error();
      EXPECT_EQ(*body, "{}");
    } else {
      auto response = rig.transport.HTTPSend(
          Request{.method = e.method, .url = server.BaseUrl() + e.path, .headers = {}, .body = e.body}, "VYN");
      ASSERT_TRUE(response.has_value()) << response.error();
      EXPECT_EQ(response->status, 200);
    }
  }
  const auto connections = server.Connections();
  ASSERT_EQ(connections.size(), static_cast<std::size_t>(kExchanges));
  for (int i = 0; i < kExchanges; ++i) {
    SCOPED_TRACE(exchanges[i].path);
    const auto& c = connections[static_cast<std::size_t>(i)];
    EXPECT_TRUE(c.closed_by_client);
    ASSERT_EQ(c.requests.size(), 1u);
    const std::string& head = c.requests[0];
    EXPECT_TRUE(head.starts_with(std::string(exchanges[i].method) + " " + exchanges[i].path + " HTTP/1.1\r\n")) << head;
    const std::size_t length = exchanges[i].body ? exchanges[i].body->size() : 0;
    if (std::string_view(exchanges[i].method) == "POST") {
      EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(length)), std::string::npos) << head;
      EXPECT_NE(head.find("\r\nAuthorization: SDK-HMAC-SHA256 "), std::string::npos) << head;
    } else {
      EXPECT_EQ(head.find("\r\nContent-Length:"), std::string::npos) << head;
      EXPECT_EQ(head.find("\r\nAuthorization:"), std::string::npos) << head;
    }
  }
}

TEST(Transport, RejectionsSwitchTheCredentialSource) {
  const struct {
    const char* name;
    bool conf_keys;
    std::vector<int> statuses;
    bool use_api_after;
    int count_after;
  } cases[] = {
      {"three rejections switch", true, {401, 403, 401}, false, 0},
      {"a success in between clears the count", true, {401, 200, 401}, true, 1},
      {"two rejections do not switch yet", true, {403, 401}, true, 2},
      {"six rejections switch back", true, {401, 401, 401, 403, 403, 403}, true, 0},
      {"other failures clear the count", true, {401, 401, 500, 401}, true, 1},
      {"without configured keys nothing switches", false, {401, 403, 401, 403}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEndpoint endpoint;
    endpoint.AddCredential("TAK", "TSK");
    endpoint.AddCredential("CAK", "CSK");
    std::vector<Reply> replies;
    for (int status : c.statuses) replies.push_back(Reply{.status = status, .body = "{}"});
    replies.push_back(Reply{.status = 201, .body = "{}"});
    endpoint.SetReplies("/V1.0/p/metric-data", replies);

    Rig rig("\"ProjectId\":\"p\",\"RegionId\":\"r\"");
    rig.credentials.SetApi({.access = "TAK", .secret = "TSK", .securitytoken = "TOK", .expires_at = ""});
    if (c.conf_keys) rig.credentials.SetConf("CAK", "CSK");

    for (int status : c.statuses) {
      auto response = rig.transport.HTTPSend(Post(endpoint.BaseUrl() + "/V1.0/p/metric-data"), "VYN");
      ASSERT_TRUE(response.has_value()) << response.error();
      EXPECT_EQ(response->status, status);
    }
    EXPECT_EQ(rig.credentials.UseApiAksk(), c.use_api_after);
    EXPECT_EQ(rig.credentials.NowMethodCount(), c.count_after);

    // The next request is signed with the source now in force.
    auto response = rig.transport.HTTPSend(Post(endpoint.BaseUrl() + "/V1.0/p/metric-data"), "VYN");
    ASSERT_TRUE(response.has_value()) << response.error();
    const auto last = endpoint.Requests().back();
    EXPECT_TRUE(last.signature_valid) << last.signature_error;
    EXPECT_EQ(last.access_key, c.use_api_after ? "TAK" : "CAK");
    EXPECT_EQ(last.headers.Get("X-Security-Token"), c.use_api_after ? "TOK" : "");
  }
}

TEST(Transport, TransportErrorCountsAsNoRejection) {
  FakeEndpoint endpoint;
  endpoint.SetReply("/x", Reply{.status = 401});
  Rig rig("\"ProjectId\":\"p\"");
  rig.credentials.SetConf("CAK", "CSK");
  ASSERT_TRUE(rig.transport.HTTPSend(Post(endpoint.BaseUrl() + "/x"), "VYN").has_value());
  ASSERT_TRUE(rig.transport.HTTPSend(Post(endpoint.BaseUrl() + "/x"), "VYN").has_value());
  EXPECT_EQ(rig.credentials.NowMethodCount(), 2);
  // Port 1 on loopback: nothing listens, the connect is refused.
  EXPECT_FALSE(rig.transport.HTTPSend(Post("http://127.0.0.1:1/x"), "VYN").has_value());
  EXPECT_EQ(rig.credentials.NowMethodCount(), 0);
  EXPECT_TRUE(rig.credentials.UseApiAksk());
}

TEST(Transport, GetReturnsTheBodyOfAnyAnswerWithoutAddingHeaders) {
  FakeEndpoint endpoint;
  endpoint.SetReply("/missing", Reply{.status = 404, .body = "404 page not found", .content_type = "text/plain"});
  endpoint.SetReply("/moved", Reply{.status = 302, .body = "moved", .headers = {{"Location", "/missing"}}});
  Rig rig("\"ProjectId\":\"p\"");
  rig.credentials.SetConf("CAK", "CSK");

  auto body = rig.transport.HTTPGet(endpoint.BaseUrl() + "/missing");
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(*body, "404 page not found");
  // A redirect is an answer like any other: not followed.
  auto moved = rig.transport.HTTPGet(endpoint.BaseUrl() + "/moved");
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(*moved, "moved");

  const auto requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_FALSE(r.headers.Has("Authorization"));
    EXPECT_FALSE(r.headers.Has("X-Sdk-Date"));
    EXPECT_FALSE(r.headers.Has("X-Project-Id"));
    EXPECT_FALSE(r.headers.Has("Content-Type"));
  }
  // Unsigned reads leave the credential choice alone.
  EXPECT_EQ(rig.credentials.NowMethodCount(), 0);
}

TEST(Transport, GetOfAMalformedUrlIsARequestError) {
  LogCapture logs;
  Rig rig("");
  for (const char* url : {"http://127.0.0.1:1/%zz", "no-scheme/path", "http://127.0.0.1/\x01"}) {
    logs.Clear();
    auto body = rig.transport.HTTPGet(url);
    ASSERT_FALSE(body.has_value()) << url;
    EXPECT_TRUE(logs.Contains(spdlog::level::err, "Create request Error:" + body.error())) << logs.Dump();
  }
  // Only http and https are spoken.
  auto other = rig.transport.HTTPGet("file:///etc/hostname");
  EXPECT_FALSE(other.has_value());
}

TEST(Transport, StalledServerEndsAtTheTotalTimeLimit) {
  FakeEndpoint endpoint;
  endpoint.SetReply("/slow", Reply{.status = 200, .body = "late", .delay = 20s});
  Rig rig("\"ProjectId\":\"p\"", runtime::HttpTimings{.connect_timeout = 5s, .total_timeout = 300ms});
  rig.credentials.SetConf("CAK", "CSK");

  const struct {
    const char* name;
    bool signed_send;
  } cases[] = {{"get", false}, {"send", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    if (c.signed_send) {
      auto r = rig.transport.HTTPSend(Post(endpoint.BaseUrl() + "/slow"), "VYN");
      ASSERT_FALSE(r.has_value());
      error = r.error();
    } else {
      auto r = rig.transport.HTTPGet(endpoint.BaseUrl() + "/slow");
      ASSERT_FALSE(r.has_value());
      error = r.error();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  }
}

// The default limit: an answer of unannounced length is held only up to it, however much more
// the peer sends.
TEST(Transport, BodyAboveTheLimitIsAnError) {
  constexpr std::size_t kLimit = kDefaultMaxBody;
  static_assert(kLimit <= 1024 * 1024, "answers are held whole in memory, several at once");
  const struct {
    const char* name;
    std::size_t size;
    bool chunked;
    bool ok;
  } cases[] = {
      {"at the limit, with length", kLimit, false, true},
      {"at the limit, chunked", kLimit, true, true},
      {"above, with length", kLimit + 1, false, false},
      {"above, chunked", kLimit + 1, true, false},
      {"far above, chunked", 8 * kLimit, true, false},
  };
  FakeEndpoint endpoint;
  Rig rig("\"ProjectId\":\"p\"", FastHttp());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint.SetReply("/big", Reply{.status = 200, .body = std::string(c.size, 'b'), .chunked = c.chunked});

    auto got = rig.transport.HTTPGet(endpoint.BaseUrl() + "/big");
    auto sent = rig.transport.HTTPSend(Post(endpoint.BaseUrl() + "/big"), "VYN");
    auto small = rig.transport.HTTPGet(endpoint.BaseUrl() + "/big", 1000);
    ASSERT_EQ(got.has_value(), c.ok);
    ASSERT_EQ(sent.has_value(), c.ok);
    EXPECT_FALSE(small.has_value());
    if (c.ok) {
      EXPECT_EQ(got->size(), c.size);
      EXPECT_EQ(sent->body.size(), c.size);
    } else {
      EXPECT_NE(got.error().find("exceeds"), std::string::npos) << got.error();
      EXPECT_NE(sent.error().find("exceeds"), std::string::npos) << sent.error();
    }
  }
}

TEST(Transport, ProxyEnvironmentIsIgnored) {
  FakeEndpoint endpoint;
  Rig rig("\"ProjectId\":\"p\"");
  // A proxy on a loopback port where nothing listens: using it would fail every request.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* n : names) ::setenv(n, "http://127.0.0.1:1", 1);
  auto got = rig.transport.HTTPGet(endpoint.BaseUrl() + "/x");
  auto sent = rig.transport.HTTPSend(Post(endpoint.BaseUrl() + "/x"), "VYN");
  for (const char* n : names) ::unsetenv(n);
  EXPECT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(endpoint.Requests().size(), 2u);
}

TEST(Transport, TlsPeerAndHostAreVerified) {
  ConfDir dir(Conf(""));
  const std::string cert = dir.Path() + "/cert.pem";
  const std::string key = dir.Path() + "/key.pem";
  ASSERT_TRUE(WriteSelfSignedCert(cert, key));

  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/tls", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls-ok", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });
  ASSERT_TRUE(testing::WaitFor([&] { return server.is_running(); }));

  const struct {
    const char* name;
    const char* host;
    bool trust_by_option;
    bool trust_by_conf;  // CaBundleFile of conf.json, which the first exchange loads
    bool ok;
  } cases[] = {
      {"trusted certificate, matching address", "127.0.0.1", true, false, true},
      {"trusted through conf.json", "127.0.0.1", false, true, true},
      {"certificate not among the trusted roots", "127.0.0.1", false, false, false},
      {"trusted certificate, other host name", "localhost", true, false, false},
      {"trusted through conf.json, other host name", "localhost", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.trust_by_conf ? "\"CaBundleFile\":\"" + cert + "\"" : "", FastHttp(),
            TransportOptions{.max_body = kDefaultMaxBody, .ca_file = c.trust_by_option ? cert : ""});
    if (c.trust_by_conf) rig.store.InitConfig();
    auto body = rig.transport.HTTPGet("https://" + std::string(c.host) + ":" + std::to_string(port) + "/tls");
    ASSERT_EQ(body.has_value(), c.ok) << (body ? *body : body.error());
    if (c.ok) {
      EXPECT_EQ(*body, "tls-ok");
    } else {
      EXPECT_NE(body.error().find("certificate"), std::string::npos) << body.error();
    }
  }

  // The first load fetches the metadata documents before it is in force: its own CaBundleFile
  // already verifies them.
  struct FetchDuringLoad : config::MetadataStep {
    Transport* transport = nullptr;
    std::string url;
    std::expected<std::string, std::string> fetched = std::unexpected("not fetched");
    void updateConfigUsingMeta(int&, int&, config::GeneralConfig&, const config::GeneralConfig*) override {
      fetched = transport->HTTPGet(url);
    }
  } step;
  Rig rig("\"CaBundleFile\":\"" + cert + "\"");
  step.transport = &rig.transport;
  step.url = "https://127.0.0.1:" + std::to_string(port) + "/tls";
  rig.store.SetMetadataStep(&step);
  rig.store.InitConfig();
  EXPECT_EQ(step.fetched.value_or(step.fetched.error()), "tls-ok");

  server.stop();
  thread.join();
}

// A bundle, named in conf.json or by the options, is the only trust: a server whose root sits in
// the system's folder of roots but not in the bundle is refused. Without a bundle that folder's
// roots count (the first case shows that the folder is really searched).
TEST(Transport, NamedBundleIsTheOnlyTrust) {
  ConfDir dir(Conf(""));
  const std::string system_root = dir.Path() + "/system-root.pem";
  const std::string system_key = dir.Path() + "/system-key.pem";
  const std::string bundle_root = dir.Path() + "/bundle-root.pem";
  const std::string bundle_key = dir.Path() + "/bundle-key.pem";
  const std::string folder = dir.Path() + "/system-roots";
  ASSERT_TRUE(WriteSelfSignedCert(system_root, system_key, "agent-test root in the system folder"));
  ASSERT_TRUE(WriteSelfSignedCert(bundle_root, bundle_key, "agent-test root of the bundle"));
  ASSERT_TRUE(WriteHashedCaFolder(folder, {system_root}));

  httplib::SSLServer server(system_root.c_str(), system_key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/tls", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls-ok", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });
  ASSERT_TRUE(testing::WaitFor([&] { return server.is_running(); }));

  const struct {
    const char* name;
    std::string conf_bundle;
    std::string option_bundle;
    bool ok;
  } cases[] = {
      {"no bundle: the system folder's roots", "", "", true},
      {"bundle in conf.json without the server's root", bundle_root, "", false},
      {"bundle of the options without the server's root", "", bundle_root, false},
      {"conf.json's bundle wins over the options'", bundle_root, system_root, false},
      {"bundle that holds the server's root", system_root, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.conf_bundle.empty() ? "" : "\"CaBundleFile\":\"" + c.conf_bundle + "\"", FastHttp(),
            TransportOptions{.max_body = kDefaultMaxBody, .ca_file = c.option_bundle, .ca_path = folder});
    if (!c.conf_bundle.empty()) rig.store.InitConfig();
    auto body = rig.transport.HTTPGet("https://127.0.0.1:" + std::to_string(port) + "/tls");
    ASSERT_EQ(body.has_value(), c.ok) << (body ? *body : body.error());
    if (!c.ok) {
      EXPECT_NE(body.error().find("certificate"), std::string::npos) << body.error();
    }
  }
  server.stop();
  thread.join();
}

// The descriptors libcurl opens (the connection, the wake-up pair that every kept handle holds,
// the resolver's pair) are close-on-exec: a task or plugin started meanwhile inherits none.
TEST(Transport, SocketsAreCloseOnExec) {
  FakeEndpoint endpoint;
  endpoint.SetReply("/body", Reply{.status = 200, .body = std::string(64 * 1024, 'b'), .chunked = true});
  const int server_port = std::stoi(endpoint.BaseUrl().substr(endpoint.BaseUrl().rfind(':') + 1));
  Rig rig("\"ProjectId\":\"p\"");

  // Sockets of this process that are not the endpoint's: its connections end at its port.
  auto ours_without_cloexec = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_storage local{};
      socklen_t length = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;  // not a socket
      if (local.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) == server_port) {
        continue;
      }
      if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) found.push_back(std::to_string(fd) + " (family " +
                                                                  std::to_string(local.ss_family) + ")");
    }
    return found;
  };
  // While a body arrives the connection is open; afterwards the kept handle holds its pair.
  std::vector<std::string> during;
  bool looked = false;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto fetched = rig.transport.HTTPGetTo("http://" + host + ":" + std::to_string(server_port) + "/body", 0,
                                           [&](std::string_view) {
                                             if (!looked) during = ours_without_cloexec();
                                             looked = true;
                                             return true;
                                           });
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    EXPECT_TRUE(looked);
    EXPECT_EQ(during, std::vector<std::string>{});
    EXPECT_EQ(ours_without_cloexec(), std::vector<std::string>{});
    looked = false;
  }
}

TEST(Transport, MetadataCredentialsInForceSignWithTheirToken) {
  FakeMetadata meta;
  meta.SetIdentity("i-meta", "p-meta", "task-1", "physical.large");
  meta.SetCredentials("TMPAK", "TMPSK", "TMPTOKEN-xyz");
  FakeEndpoint endpoint;
  endpoint.AddCredential("TMPAK", "TMPSK");
  endpoint.AddCredential("CAK", "CSK");
  LogCapture logs;

  ConfDir dir("{\"InstanceId\":\"i-conf\",\"ProjectId\":\"p-conf\",\"AccessKey\":\"CAK\",\"SecretKey\":\"CSK\","
              "\"RegionId\":\"r-1\",\"AKSKToken\":\"file-token\",\"MetadataEndpoint\":\"" +
              meta.BaseUrl() + "\"}");
  config::CredentialState credentials;
  runtime::SystemClock clock;
  runtime::SystemFiles files;
  config::ConfigStore store(dir.Path(), credentials, clock, files,
                            runtime::ConfigTimings{.init_retry = 10ms, .reload_retry = 10ms});
  Transport transport(store, credentials, clock, FastHttp());
  metadata::Metadata step(credentials, [&](const std::string& url) { return transport.HTTPGet(url); }, clock);
  store.SetMetadataStep(&step);

  const auto config = store.GetConfig();
  EXPECT_EQ(config->InstanceId, "i-meta");
  EXPECT_EQ(config->ProjectId, "p-meta");
  EXPECT_EQ(config->AccessKey, "TMPAK");
  EXPECT_EQ(config->AKSKToken, "TMPTOKEN-xyz");
  EXPECT_EQ(meta.CountTo(FakeMetadata::kMetaDataPath), 1u);
  EXPECT_EQ(meta.CountTo(FakeMetadata::kSecurityKeyPath), 1u);
  for (const auto& r : meta.Requests()) EXPECT_FALSE(r.is_signed);

  auto response = transport.HTTPSend(Post(endpoint.BaseUrl() + "/V1.0/p-meta/metric-data"), "VYN");
  ASSERT_TRUE(response.has_value()) << response.error();
  const auto sent = endpoint.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("X-Security-Token"), "TMPTOKEN-xyz");
  EXPECT_EQ(sent[0].headers.Get("X-Project-Id"), "p-meta");
  EXPECT_EQ(sent[0].access_key, "TMPAK");
  EXPECT_TRUE(sent[0].signature_valid) << sent[0].signature_error;

  for (const auto& rec : logs.Records()) {
    for (const char* secret : {"TMPSK", "CSK", "TMPTOKEN-xyz", "file-token", "Signature="}) {
      EXPECT_EQ(rec.message.find(secret), std::string::npos) << rec.message;
    }
  }
}

}  // namespace
}  // namespace agent::core::http
