#include "server.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "connection.h"

namespace agent::tools::endpoint {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 64 << 10;   // a longer request head is refused
constexpr std::size_t kReadChunk = 16 << 10;
constexpr std::size_t kMaxWaiting = 512;     // connections waiting for a head; those nearest their deadline go first
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kTimedOut =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Waits until `fd` is ready for `events`; false at `until` or once `stop_fd` is readable.
bool WaitFor(int fd, short events, int stop_fd, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
    // An error or hang-up counts as ready: the next read or write tells which it is.
    if (n > 0) return true;
  }
}

// One accepted connection; destroying it ends its TLS session and closes its socket.
struct Connection {
  Connection(int socket, Clock::time_point accepted_at) : fd(socket), accepted(accepted_at) {}
  ~Connection() {
    if (ssl != nullptr) {
      ERR_clear_error();
      if (SSL_is_init_finished(ssl)) (void)SSL_shutdown(ssl);  // one try: the socket does not block
      SSL_free(ssl);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const int fd;
  const Clock::time_point accepted;
  SSL* ssl = nullptr;
  // Bytes received and not yet read by the server library: those from `used` on.
  std::string ahead;
  std::size_t used = 0;
  std::size_t served = 0;  // requests
};

// Reads what is there, waiting until `until` at most: the count of bytes, 0 at the peer's end,
// -1 on an error, a time-out or the server's stop.
ssize_t Receive(Connection& c, char* out, std::size_t size, int stop_fd, Clock::time_point until) {
  for (;;) {
    if (c.ssl != nullptr) {
      ERR_clear_error();  // SSL_get_error reads the thread's error queue
      const int n = SSL_read(c.ssl, out, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      if (n > 0) return n;
      const int error = SSL_get_error(c.ssl, n);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return -1;
      if (!WaitFor(c.fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stop_fd, until)) return -1;
      continue;
    }
    const ssize_t n = ::recv(c.fd, out, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitFor(c.fd, POLLIN, stop_fd, until)) return -1;
  }
}

// Writes some of `data`, waiting until `until` at most: the count of bytes written, or -1.
ssize_t Send(Connection& c, const char* data, std::size_t size, int stop_fd, Clock::time_point until) {
  for (;;) {
    if (c.ssl != nullptr) {
      ERR_clear_error();
      const int n = SSL_write(c.ssl, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      if (n > 0) return n;
      const int error = SSL_get_error(c.ssl, n);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return -1;
      if (!WaitFor(c.fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stop_fd, until)) return -1;
      continue;
    }
    const ssize_t n = ::send(c.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitFor(c.fd, POLLOUT, stop_fd, until)) return -1;
  }
}

// What the server library reads one request from and writes its answer to: every read ends by
// the request's deadline, every wait within the limits.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(Connection& c, const ConnectionLimits& limits, int stop_fd, Clock::time_point deadline)
      : c_(c), limits_(limits), stop_fd_(stop_fd), deadline_(deadline) {}

  bool is_readable() const override {
    return c_.used < c_.ahead.size() || (c_.ssl != nullptr && SSL_pending(c_.ssl) > 0) ||
           WaitFor(c_.fd, POLLIN, stop_fd_, ReadUntil());
  }
  bool is_writable() const override { return WaitFor(c_.fd, POLLOUT, stop_fd_, Clock::now() + limits_.read_timeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (c_.used == c_.ahead.size()) {
      c_.ahead.resize(kReadChunk);
      c_.used = 0;
      const ssize_t n = Receive(c_, c_.ahead.data(), c_.ahead.size(), stop_fd_, ReadUntil());
      c_.ahead.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n < 0) broken_ = true;
      if (n <= 0) return n;
    }
    const std::size_t n = std::min(size, c_.ahead.size() - c_.used);
    std::memcpy(ptr, c_.ahead.data() + c_.used, n);
    c_.used += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    return Send(c_, ptr, size, stop_fd_, Clock::now() + limits_.read_timeout);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    const SocketAddress peer = PeerAddress(c_.fd);
    ip = peer.host;
    port = peer.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    const SocketAddress local = LocalAddress(c_.fd);
    ip = local.host;
    port = local.port;
  }
  socket_t socket() const override { return c_.fd; }

  // Whether a read failed: the request was not read whole, and the connection cannot go on.
  bool Broken() const { return broken_; }

 private:
  Clock::time_point ReadUntil() const { return std::min(Clock::now() + limits_.read_timeout, deadline_); }

  Connection& c_;
  const ConnectionLimits& limits_;
  const int stop_fd_;
  const Clock::time_point deadline_;
  bool broken_ = false;
};

// Whether the unread bytes hold a whole request head; only bytes from `from` on are new, so a
// head sent byte by byte is not searched again from its start for every byte.
bool HeadComplete(const Connection& c, std::size_t from = 0) {
  from = std::max(c.used, from < kHeadEnd.size() ? 0 : from - (kHeadEnd.size() - 1));
  return std::string_view(c.ahead).substr(from).find(kHeadEnd) != std::string_view::npos;
}

// A last word to a client that is cut off; nothing waits for it to be taken.
void Tell(const Connection& c, std::string_view answer) {
  (void)::send(c.fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The connections of one server from the accept to the close: the thread that gathers request
// heads (plain HTTP), the workers that serve requests, and the limits on every wait.
class Connections {
 public:
  // The server library's own processing of one request read from the stream.
  using Process = std::function<bool(httplib::Stream& stream, bool close_connection, bool& connection_closed)>;

  Connections(const ConnectionLimits& limits, bool tls, SSL_CTX* tls_context, Process process)
      : limits_(limits),
        tls_(tls),
        tls_context_(tls_context),
        process_(std::move(process)),
        stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Connections() {
    Stop();
    ::close(stop_fd_);
    ::close(wake_fd_);
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Starts the workers and the gathering thread, once, when the server starts listening.
  void Open() {
    std::lock_guard lock(mutex_);
    if (open_ || stopped_) return;
    open_ = true;
    workers_ = std::make_unique<httplib::ThreadPool>(limits_.workers);
    if (!tls_) gatherer_ = std::thread([this] { Gather(); });
  }

  // A socket the server library has just accepted; it is ours to close.
  void Take(int fd) {
    auto c = std::make_shared<Connection>(fd, Clock::now());
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return;
    if (tls_) {
      Work([this, c] { ServeTls(c); });
      return;
    }
    const auto deadline = c->accepted + limits_.request_deadline;
    Wait(std::move(c), deadline, false);
  }

  // Ends every connection and joins every thread. Idempotent.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    if (gatherer_.joinable()) gatherer_.join();
    // Queued requests are still taken from the queue, and end at once: every wait sees the stop.
    if (workers_) workers_->shutdown();
    std::lock_guard lock(mutex_);
    incoming_.clear();
  }

 private:
  struct Waiting {
    std::shared_ptr<Connection> c;
    Clock::time_point deadline;
    bool idle;  // between requests: at its first byte the request's own deadline starts
  };

  bool Stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  void Work(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (!stopped_ && workers_) workers_->enqueue(std::move(job));
  }

  // Hands a connection to the gathering thread until its next request head is complete.
  void Wait(std::shared_ptr<Connection> c, Clock::time_point deadline, bool idle) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      incoming_.push_back({std::move(c), deadline, idle});
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // The gathering thread: reads the heads of all waiting connections and passes each connection
  // with a complete head to a worker. Connections that miss their deadline are closed.
  void Gather() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> fds;
    std::vector<char> buffer(kReadChunk);
    for (;;) {
      fds.assign({{stop_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}});
      auto next = Clock::time_point::max();
      for (const auto& w : waiting) {
        fds.push_back({w.c->fd, POLLIN, 0});
        next = std::min(next, w.deadline);
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      if ((fds[0].revents & POLLIN) != 0) return;

      const auto now = Clock::now();
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (fds[i + 2].revents != 0 && Read(waiting[i], buffer, now)) waiting[i].c.reset();
      }
      for (auto& w : waiting) {
        if (w.c && w.deadline <= now) {
          if (w.c->ahead.size() > w.c->used) Tell(*w.c, kTimedOut);
          w.c.reset();
        }
      }
      std::erase_if(waiting, [](const Waiting& w) { return !w.c; });

      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
        std::lock_guard lock(mutex_);
        for (auto& w : incoming_) waiting.push_back(std::move(w));
        incoming_.clear();
      }
      if (waiting.size() > kMaxWaiting) {
        std::sort(waiting.begin(), waiting.end(),
                  [](const Waiting& a, const Waiting& b) { return a.deadline < b.deadline; });
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(waiting.size() - kMaxWaiting));
      }
    }
  }

  // Takes what arrived on a waiting connection; true when the connection leaves the waiting:
  // its head is complete (it went to a worker), or it ended, failed or sent too much.
  bool Read(Waiting& w, std::vector<char>& buffer, Clock::time_point now) {
    Connection& c = *w.c;
    const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    if (n == 0) return true;
    if (w.idle) {
      w.idle = false;
      w.deadline = now + limits_.request_deadline;
    }
    const std::size_t old_size = c.ahead.size();
    c.ahead.append(buffer.data(), static_cast<std::size_t>(n));
    if (HeadComplete(c, old_size)) {
      Work([this, c = w.c, deadline = w.deadline] { Serve(c, deadline); });
      return true;
    }
    if (c.ahead.size() - c.used >= kMaxHead) {
      Tell(c, kHeadTooLarge);
      return true;
    }
    return false;
  }

  // On a worker: the handshake, then the requests.
  void ServeTls(const std::shared_ptr<Connection>& c) {
    if (tls_context_ == nullptr) return;
    c->ssl = SSL_new(tls_context_);
    if (c->ssl == nullptr || SSL_set_fd(c->ssl, c->fd) != 1) return;
    const auto deadline = c->accepted + limits_.request_deadline;
    for (;;) {
      ERR_clear_error();
      const int done = SSL_accept(c->ssl);
      if (done == 1) break;
      const int error = SSL_get_error(c->ssl, done);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return;
      if (!WaitFor(c->fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stop_fd_, deadline)) return;
    }
    Serve(c, deadline);
  }

  // On a worker: requests of one connection, as long as each comes whole in time. A plain
  // connection goes back to the gathering thread to wait for its next head.
  void Serve(const std::shared_ptr<Connection>& c, Clock::time_point deadline) {
    try {
      for (;;) {
        const bool last = ++c->served >= limits_.max_requests;
        bool closed = false;
        GuardedStream stream(*c, limits_, stop_fd_, deadline);
        if (!process_(stream, last, closed) || closed || last || stream.Broken() || Stopped()) return;
        c->ahead.erase(0, c->used);
        c->used = 0;
        const auto now = Clock::now();
        if (c->ssl != nullptr) {
          if (c->ahead.empty() && SSL_pending(c->ssl) <= 0 &&
              !WaitFor(c->fd, POLLIN, stop_fd_, now + limits_.keep_alive)) {
            return;
          }
          deadline = Clock::now() + limits_.request_deadline;
        } else if (HeadComplete(*c)) {
          deadline = now + limits_.request_deadline;
        } else {
          const bool idle = c->ahead.empty();
          Wait(c, now + (idle ? limits_.keep_alive : limits_.request_deadline), idle);
          return;
        }
      }
    } catch (...) {
      // A request that cannot be served ends its connection, and nothing else.
    }
  }

  const ConnectionLimits limits_;
  const bool tls_;
  SSL_CTX* const tls_context_;
  const Process process_;
  const int stop_fd_;  // readable once the server stops, and from then on
  const int wake_fd_;  // readable when connections were handed to the gathering thread

  std::mutex mutex_;
  bool open_ = false;              // guarded by mutex_
  bool stopped_ = false;           // guarded by mutex_
  std::vector<Waiting> incoming_;  // guarded by mutex_
  std::thread gatherer_;
  std::unique_ptr<httplib::ThreadPool> workers_;
};

// The server library hands every accepted socket to its task queue; this one passes it on at
// once, so the accepting thread never waits on a client. The library shuts the queue down when
// it stops listening, and so ends the connections.
class HandOff final : public httplib::TaskQueue {
 public:
  explicit HandOff(Connections& connections) : connections_(connections) { connections_.Open(); }
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { connections_.Stop(); }

 private:
  Connections& connections_;
};

SSL_CTX* TlsContext(const httplib::Server&) { return nullptr; }
SSL_CTX* TlsContext(const httplib::SSLServer& server) { return server.ssl_context(); }

template <class Base>
class GuardedServer final : public Base {
 public:
  template <class... Args>
  explicit GuardedServer(const ConnectionLimits& limits, Args&&... args) : Base(std::forward<Args>(args)...) {
    connections_ = std::make_unique<Connections>(
        limits, std::is_base_of_v<httplib::SSLServer, Base>, TlsContext(*this),
        [this](httplib::Stream& stream, bool close_connection, bool& connection_closed) {
          return this->process_request(stream, close_connection, connection_closed, nullptr);
        });
    this->new_task_queue = [this] {
      // The library listens with a backlog of 5: a burst of connections beyond that would have
      // their handshakes dropped and retried a second later.
      ::listen(this->svr_sock_, SOMAXCONN);
      return new HandOff(*connections_);
    };
    // The library's default adds SO_REUSEPORT, with which a second endpoint of the same user
    // binds the same port and the system shares the connections out between the two.
    this->set_socket_options([](socket_t sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // What the answers announce.
    this->set_keep_alive_max_count(limits.max_requests);
    this->set_keep_alive_timeout(std::chrono::ceil<std::chrono::seconds>(limits.keep_alive).count());
  }
  ~GuardedServer() override { connections_->Stop(); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    connections_->Take(sock);
    return true;
  }

  std::unique_ptr<Connections> connections_;
};

}  // namespace

std::unique_ptr<httplib::Server> NewGuardedServer(const ConnectionLimits& limits, const std::string& tls_cert,
                                                  const std::string& tls_key) {
  if (!tls_cert.empty() || !tls_key.empty()) {
    return std::make_unique<GuardedServer<httplib::SSLServer>>(limits, tls_cert.c_str(), tls_key.c_str());
  }
  return std::make_unique<GuardedServer<httplib::Server>>(limits);
}

}  // namespace agent::tools::endpoint
