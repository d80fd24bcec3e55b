// libcurl opens its connections and its own socket pairs (the threaded resolver's, the wake-up
// pair of every multi handle) without close-on-exec, and has no option for the pairs. The
// executables that link the static libcurl are linked with --wrap=socket,--wrap=socketpair
// (cmake/linux-libraries.cmake), which sends every such call of theirs here: no socket of the
// agent is inherited by a task or plugin, even for the moment before a child closes what it
// was given.
#include <sys/socket.h>

extern "C" {

int __real_socket(int domain, int type, int protocol);
int __real_socketpair(int domain, int type, int protocol, int fds[2]);

int __wrap_socket(int domain, int type, int protocol) { return __real_socket(domain, type | SOCK_CLOEXEC, protocol); }

int __wrap_socketpair(int domain, int type, int protocol, int fds[2]) {
  return __real_socketpair(domain, type | SOCK_CLOEXEC, protocol, fds);
}

}  // extern "C"
