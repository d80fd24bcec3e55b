#pragma once

#include <string>
#include <string_view>

namespace agent::tools::endpoint {

// A socket address as text: the numeric host ("127.0.0.1", "::1") and the port.
struct SocketAddress {
  std::string host;
  int port = -1;
};

// The local and the peer address of a connected socket; an empty host and port -1 when the
// socket has none.
SocketAddress LocalAddress(int fd);
SocketAddress PeerAddress(int fd);

// Resets this process's connection from local port `local_port` to the peer at
// `peer_address`:`peer_port` at once: the peer gets RST instead of an orderly close, and the
// descriptor stays open (disconnected) for its owner to close. The server library does not hand
// its sockets to handlers, so the socket is found among the process's open descriptors. False
// when no such connection is open.
bool ResetConnection(std::string_view peer_address, int peer_port, int local_port);

}  // namespace agent::tools::endpoint
