#include "platform/host.h"

// winsock2 before windows.h, which would otherwise pull in the old winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
#define SECURITY_WIN32
#include <secext.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <vector>

#include "platform/windows/text.h"

namespace agent::platform {
namespace {

using windows::Handle;

std::string AddressText(const SOCKADDR* address, bool& ipv6, bool& loopback) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ipv6 = false;
    loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    ipv6 = true;
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return text;
}

}  // namespace

Result<std::string> HostName() {
  wchar_t name[256] = {};
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) {
    return std::unexpected(windows::LastError("GetComputerNameEx"));
  }
  return windows::Narrow(std::wstring_view(name, size));
}

Result<std::string> CurrentUserName() {
  // DOMAIN\account, as the system names the account the process runs under.
  std::wstring name(256, L'\0');
  ULONG size = static_cast<ULONG>(name.size());
  if (!::GetUserNameExW(NameSamCompatible, name.data(), &size)) {
    if (::GetLastError() != ERROR_MORE_DATA) return std::unexpected(windows::LastError("GetUserNameEx"));
    name.resize(size);
    if (!::GetUserNameExW(NameSamCompatible, name.data(), &size)) {
      return std::unexpected(windows::LastError("GetUserNameEx"));
    }
  }
  name.resize(size);
  return windows::Narrow(name);
}

Pid OwnPid() { return static_cast<Pid>(::GetCurrentProcessId()); }

Result<std::string> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::unexpected(windows::LastError("GetModuleFileName"));
    if (n < path.size()) {
      path.resize(n);
      return windows::Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

int OwnThreadCount() {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return 0;
  const DWORD self = ::GetCurrentProcessId();
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL ok = ::Thread32First(snapshot.get(), &entry); ok; ok = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  return count;
}

bool ProcessAlive(Pid pid) {
  if (pid <= 0) return false;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) {
    // Invalid parameter: no such process. Any other refusal (access denied) means it exists.
    return ::GetLastError() != ERROR_INVALID_PARAMETER;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return true;
  return code == STILL_ACTIVE;
}

Result<std::vector<NetworkInterface>> NetworkInterfaces() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result == ERROR_NO_DATA) return std::vector<NetworkInterface>{};
  if (result != NO_ERROR) return std::unexpected(windows::LastError("GetAdaptersAddresses", result));

  std::vector<NetworkInterface> interfaces;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    NetworkInterface entry;
    entry.name = windows::Narrow(a->FriendlyName != nullptr ? a->FriendlyName : L"");
    entry.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* address = u->Address.lpSockaddr;
      if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) continue;
      InterfaceAddress item;
      item.ip = AddressText(address, item.ipv6, item.loopback);
      entry.addresses.push_back(std::move(item));
    }
    interfaces.push_back(std::move(entry));
  }
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const NetworkInterface& a, const NetworkInterface& b) { return a.index < b.index; });
  return interfaces;
}

}  // namespace agent::platform
