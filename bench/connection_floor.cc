// The connection floor: the least CPU that N loopback HTTP exchanges a minute can cost a client,
// each on a connection of its own. One thread, no library: it opens a TCP connection, sends one
// small POST, reads the answer (headers and Content-Length bytes of body) and closes, at evenly
// spaced moments. bench/footprint.sh runs it beside the agent at the agent's own request rate, so
// the table shows what the connections alone cost and what the agent spends beyond them.
//
//   bench_connection_floor --port P [--host 127.0.0.1] [--per-minute 552] [--count N] [--path /floor]
//
// Runs until SIGTERM or SIGINT (or until --count exchanges are done), then prints how many
// exchanges it made and how many failed. Only loopback addresses are accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::atomic<bool> stopping{false};

void OnSignal(int) { stopping.store(true); }

bool ParseNumber(std::string_view text, long long min, long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= min;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one answer: up to the end of its headers, then Content-Length bytes of body (or to the
// end of the stream when it has none).
bool ReadAnswer(int fd) {
  std::string got;
  char buffer[4096];
  std::size_t header_end = std::string::npos;
  long long body_length = -1;
  for (;;) {
    if (header_end != std::string::npos && body_length >= 0 &&
        got.size() >= header_end + static_cast<std::size_t>(body_length)) {
      return true;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return header_end != std::string::npos;
    got.append(buffer, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      const std::size_t blank = got.find("\r\n\r\n");
      if (blank == std::string::npos) continue;
      header_end = blank + 4;
      std::string lower = got.substr(0, header_end);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t at = lower.find("\r\ncontent-length:");
      if (at != std::string::npos) {
        std::size_t i = at + 17;
        while (i < lower.size() && lower[i] == ' ') ++i;
        std::size_t j = i;
        while (j < lower.size() && lower[j] >= '0' && lower[j] <= '9') ++j;
        if (!ParseNumber(std::string_view(lower).substr(i, j - i), 0, body_length)) body_length = -1;
      }
    }
  }
}

bool Exchange(const sockaddr_in& address, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            SendAll(fd, request) && ReadAnswer(fd);
  ::close(fd);
  return ok;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_connection_floor --port P [--host 127.0.0.1] [--per-minute 552] [--count N] "
               "[--path /floor]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string path = "/floor";
  long long port = 0;
  long long per_minute = 552;
  long long count = 0;  // 0: until a signal
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string_view value = argv[++i];
    bool ok = true;
    if (arg == "--host") {
      host = value;
    } else if (arg == "--path") {
      path = value;
    } else if (arg == "--port") {
      ok = ParseNumber(value, 1, port) && port <= 65535;
    } else if (arg == "--per-minute") {
      ok = ParseNumber(value, 1, per_minute);
    } else if (arg == "--count") {
      ok = ParseNumber(value, 1, count);
    } else {
      ok = false;
    }
    if (!ok) return Usage();
  }
  if (port == 0) return Usage();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "bench_connection_floor: %s is not an IPv4 loopback address\n", host.c_str());
    return 2;
  }

  const std::string body = "{}";
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;

  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  const auto period = std::chrono::nanoseconds(std::chrono::minutes(1)) / per_minute;
  auto next = std::chrono::steady_clock::now();
  long long made = 0;
  long long failed = 0;
  while (!stopping.load() && (count == 0 || made < count)) {
    std::this_thread::sleep_until(next);
    if (stopping.load()) break;
    if (!Exchange(address, request)) ++failed;
    ++made;
    next += period;
    // A late start (a loaded machine) keeps the grid; a whole missed period is not made up.
    const auto now = std::chrono::steady_clock::now();
    if (next + period < now) next = now;
  }
  std::printf("bench_connection_floor: %lld exchanges, %lld failed\n", made, failed);
  return failed == 0 ? 0 : 1;
}
