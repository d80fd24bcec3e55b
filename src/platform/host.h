#pragma once

#include <string>
#include <vector>

#include "platform/processes.h"
#include "platform/result.h"

namespace agent::platform {

Result<std::string> HostName();
// Name of the account the agent runs under (its effective user).
Result<std::string> CurrentUserName();
Pid OwnPid();
// Absolute path of the running executable.
Result<std::string> ExecutablePath();
// Number of threads of the agent's own process (0 when it cannot be read).
int OwnThreadCount();
// True while a process with this pid exists (a zombie included).
bool ProcessAlive(Pid pid);

struct InterfaceAddress {
  std::string ip;  // dotted decimal, or the shortened IPv6 form
  bool ipv6 = false;
  bool loopback = false;  // 127.0.0.0/8 or ::1
};

struct NetworkInterface {
  std::string name;
  unsigned index = 0;
  std::vector<InterfaceAddress> addresses;  // IP addresses only, in the system's order
};

// Interfaces in index order, each with its IP addresses, whatever their up or down state.
Result<std::vector<NetworkInterface>> NetworkInterfaces();

}  // namespace agent::platform
