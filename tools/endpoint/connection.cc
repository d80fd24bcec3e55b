#include "connection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace agent::tools::endpoint {
namespace {

SocketAddress Describe(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return {text, ntohs(in.sin_port)};
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return {text, ntohs(in6.sin6_port)};
  }
  return {};
}

}  // namespace

SocketAddress LocalAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t size = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return {};
  return Describe(addr);
}

SocketAddress PeerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t size = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return {};
  return Describe(addr);
}

bool ResetConnection(std::string_view peer_address, int peer_port, int local_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const SocketAddress l = LocalAddress(static_cast<int>(fd));
    const SocketAddress p = PeerAddress(static_cast<int>(fd));
    if (l.port != local_port || p.port != peer_port || p.host != peer_address) continue;
    // Connecting a TCP socket to AF_UNSPEC disconnects it, and an established connection that
    // is disconnected this way is aborted with RST. Closing it instead would let the owner's
    // shutdown send FIN first.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    found = ::connect(static_cast<int>(fd), &unspecified, sizeof unspecified) == 0;
    break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace agent::tools::endpoint
