#include "platform/thread.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace agent::platform {

namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Looked up once: systems before Windows 10 1607 have no thread names, and naming stays best
// effort there.
SetThreadDescriptionFn Describer() {
  static const auto fn = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<SetThreadDescriptionFn>(
                        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                  : nullptr;
  }();
  return fn;
}

}  // namespace

void SetCurrentThreadName(std::string_view name) {
  auto describe = Describer();
  if (!describe) return;
  // Task names are ASCII; each byte widens to one UTF-16 unit.
  std::wstring wide(name.substr(0, kMaxThreadName).begin(), name.substr(0, kMaxThreadName).end());
  (void)describe(::GetCurrentThread(), wide.c_str());
}

}  // namespace agent::platform
