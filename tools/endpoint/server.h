#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace httplib {
class Server;
}  // namespace httplib

namespace agent::tools::endpoint {

// How long a client may keep the endpoint waiting. The server library alone waits for each
// byte of a request as long as the bytes keep coming, so a few dozen clients that send one byte
// now and then would hold every worker for good; these limits bound every wait.
struct ConnectionLimits {
  // The longest pause within a request, and the longest wait to write a piece of an answer.
  std::chrono::milliseconds read_timeout{5000};
  // A whole request, head and body, from its first byte (from the accept for a new connection).
  std::chrono::milliseconds request_deadline{10000};
  // How long an idle connection is kept for its next request.
  std::chrono::milliseconds keep_alive{5000};
  std::size_t max_requests = 5;  // per connection
  // Requests served at once. Every answer held back by a delay keeps a worker busy: with the
  // library's few workers a stalling endpoint would stop answering its control API too.
  std::size_t workers = 64;
};

// An HTTP server (HTTPS when a certificate and key are given) that keeps its connections to
// `limits`. Over plain HTTP, one thread gathers the heads of the requests of every connection
// and a worker takes a connection only once its request head is complete: clients that send
// their heads slowly wait without holding a worker, and are cut off at the deadline. Over HTTPS
// the handshake and the head are read on a worker, within the same deadline. The routes are
// set on the server as usual.
std::unique_ptr<httplib::Server> NewGuardedServer(const ConnectionLimits& limits, const std::string& tls_cert,
                                                  const std::string& tls_key);

}  // namespace agent::tools::endpoint
