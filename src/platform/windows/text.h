#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/result.h"

// Text and error helpers shared by the Windows implementation: the agent speaks UTF-8, the
// system's wide functions UTF-16.
namespace agent::platform::windows {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points beyond
// U+10FFFF). A sequence that the end of `bytes` cuts short counts as well-formed: output kept
// up to a limit ends wherever the limit falls.
bool IsUtf8(std::string_view bytes);

// Text that a program wrote as bytes, as UTF-8: bytes that are well-formed UTF-8 stay as they
// are; anything else is read in `code_page` and converted.
std::string ProgramTextToUtf8(std::string_view bytes, UINT code_page);

// The code page a child process writes its text in when it writes to a pipe: the output code
// page of its console. Children run without a window, in a console of their own that Windows
// creates in the system's OEM code page (437 US English, 850 Western European, 866 Russian,
// 932 Japanese, 936 Chinese ...), so that is the OEM code page.
UINT ChildConsoleCodePage();

// The system's message for an error code, without the trailing line break.
std::string ErrorText(DWORD code);

// An Error for a failed call: `what` and the system's message. `code` keeps the Windows
// error code; the errno-style codes the callers test for (ESRCH, ETIMEDOUT ...) are set where
// their meaning applies.
Error LastError(std::string_view what, DWORD code = ::GetLastError());

// Closes a handle on every way out of a scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : h_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// FILETIME (100 ns units) as seconds.
inline double FileTimeSeconds(const FILETIME& t) {
  const auto ticks = (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<double>(ticks) / 1e7;
}

// A FILETIME instant (100 ns units since 1601-01-01 UTC) as milliseconds since 1970-01-01 UTC.
inline long long FileTimeToUnixMs(const FILETIME& t) {
  const auto ticks = (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  constexpr long long kEpochDifference = 116444736000000000LL;  // 1601 to 1970 in 100 ns
  return (ticks - kEpochDifference) / 10000;
}

}  // namespace agent::platform::windows
