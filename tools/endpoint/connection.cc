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

struct Address {
  std::string host;
  int port = -1;
};

Address Describe(const sockaddr_storage& addr) {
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
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      continue;
    }
    const Address l = Describe(local);
    const Address p = Describe(peer);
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
