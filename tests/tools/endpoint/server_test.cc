#include "endpoint/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/endpoint.h"

namespace agent::tools::endpoint {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only the deadlines can cut the slow clients below: a pause between their bytes is far shorter
// than the read time-out.
constexpr ConnectionLimits kLimits{
    .read_timeout = 30s, .request_deadline = 2s, .keep_alive = 1s, .max_requests = 5, .workers = 64};
constexpr int kSlowClients = 70;  // more than the workers
constexpr auto kPace = 100ms;     // one byte per client this often
constexpr auto kGiveUp = 30s;     // the slow clients stop by themselves after this long

enum class Slowness { kHead, kBody, kSilent, kIdleAfterARequest };

struct SlowClient {
  int fd = -1;
  Clock::time_point since;  // before the endpoint can have started the wait that must cut it
  Clock::time_point last_sent;
  std::optional<Clock::time_point> cut;
  std::string received;
};

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

struct SlowCase {
  const char* name;
  Slowness slowness;
  std::chrono::milliseconds limit;  // what cuts them off
  const char* answer;               // the start of what they get before the end; "" for nothing
};

const SlowCase kSlowCases[] = {
    {"HeadOneByteAtATime", Slowness::kHead, kLimits.request_deadline, "HTTP/1.1 408 "},
    {"BodyOneByteAtATime", Slowness::kBody, kLimits.request_deadline, "HTTP/1.1 400 "},
    {"NothingSent", Slowness::kSilent, kLimits.request_deadline, ""},
    {"IdleAfterAFirstRequest", Slowness::kIdleAfterARequest, kLimits.keep_alive, "HTTP/1.1 200 "},
};

// The case's name, for the test's listing (the default prints the object's bytes).
void PrintTo(const SlowCase& c, std::ostream* out) { *out << c.name; }

class SlowClients : public ::testing::TestWithParam<SlowCase> {};

// Slow clients, more than the endpoint has workers, keep sending a byte now and then (or
// nothing) for as long as they are let; meanwhile an ordinary request is answered at once, and
// each slow client is cut off at the deadline that applies to it.
TEST_P(SlowClients, HoldNoWorkerAndAreCutOffAtTheirDeadline) {
  const SlowCase& c = GetParam();
  EndpointOptions options;
  options.port = 0;
  options.limits = kLimits;
  Endpoint endpoint(Settings{}, options);
  auto port = endpoint.Start();
  ASSERT_TRUE(port.has_value()) << port.error();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\n";

  std::vector<SlowClient> clients(kSlowClients);
  for (auto& client : clients) {
    client.since = Clock::now();
    client.fd = Connect(*port);
    ASSERT_GE(client.fd, 0) << std::strerror(errno);
    std::string opening;
    switch (c.slowness) {
      case Slowness::kHead:
        opening = "GET /openstack/latest/meta_data.json HTTP/1.1\r\n" + host + "X-Slow: ";
        break;
      case Slowness::kBody:
        opening = "POST /V1.0/p/events HTTP/1.1\r\n" + host +
                  "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n[";
        break;
      case Slowness::kSilent:
        break;
      case Slowness::kIdleAfterARequest:
        opening = "GET /openstack/latest/meta_data.json HTTP/1.1\r\n" + host + "\r\n";
        break;
    }
    ASSERT_TRUE(opening.empty() || SendAll(client.fd, opening));
    client.last_sent = Clock::now();
    ASSERT_EQ(::fcntl(client.fd, F_SETFL, O_NONBLOCK), 0);
  }

  // The ordinary request, while the slow clients go on.
  std::atomic<bool> answered = false;
  std::optional<int> status;
  Clock::duration took{};
  std::thread ordinary([&] {
    httplib::Client client("127.0.0.1", *port);
    client.set_read_timeout(20s);
    const auto start = Clock::now();
    auto res = client.Get("/openstack/latest/meta_data.json");
    took = Clock::now() - start;
    if (res) status = res->status;
    answered = true;
  });

  const auto give_up = Clock::now() + kGiveUp;
  std::size_t open = clients.size();
  while (open > 0 && Clock::now() < give_up) {
    std::vector<pollfd> fds;
    for (const auto& client : clients) fds.push_back({client.cut ? -1 : client.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), static_cast<int>(std::chrono::milliseconds(kPace).count()));
    const auto now = Clock::now();
    for (auto& client : clients) {
      if (client.cut) continue;
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::recv(client.fd, buffer, sizeof buffer, 0)) > 0) client.received.append(buffer, n);
      bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      const bool dribbles = c.slowness == Slowness::kHead || c.slowness == Slowness::kBody;
      if (!ended && dribbles && now - client.last_sent >= kPace) {
        ended = ::send(client.fd, "a", 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN;
        client.last_sent = now;
      }
      if (ended) {
        client.cut = now;
        --open;
      }
    }
  }
  ordinary.join();

  EXPECT_TRUE(answered);
  ASSERT_TRUE(status.has_value()) << "the ordinary request was not answered";
  EXPECT_EQ(*status, 200);
  EXPECT_LT(took, 15s);
  for (auto& client : clients) {
    ASSERT_TRUE(client.cut.has_value()) << "a slow client was never cut off";
    EXPECT_GE(*client.cut - client.since, c.limit);
    EXPECT_LT(*client.cut - client.since, c.limit + 15s);
    EXPECT_TRUE(client.received.starts_with(c.answer)) << client.received;
    if (*c.answer == '\0') {
      EXPECT_EQ(client.received, "");
    }
    ::close(client.fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Each, SlowClients, ::testing::ValuesIn(kSlowCases),
                         [](const ::testing::TestParamInfo<SlowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace agent::tools::endpoint
