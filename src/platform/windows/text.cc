#include "platform/windows/text.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>

#include "platform/utf8.h"

namespace agent::platform::windows {
namespace {

// Output goes out byte for byte, as on other systems: the C runtime's text mode would turn
// every "\n" the agent prints into "\r\n". Set before main, since this file is part of every
// program that uses the Windows layer.
const bool kBinaryStandardStreams = [] {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  return true;
}();

}  // namespace

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool IsUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Sequence sequence = ScanUtf8(bytes, i);
    if (sequence.length == 0) return false;
    if (sequence.cut) return true;  // cut short by the end
    i += sequence.length;
  }
  return true;
}

std::string ProgramTextToUtf8(std::string_view bytes, UINT code_page) {
  if (IsUtf8(bytes)) return std::string(bytes);
  const int n = ::MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::string(bytes);  // a code page the system lacks: the bytes as they came
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return Narrow(wide);
}

UINT ChildConsoleCodePage() { return ::GetOEMCP(); }

std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = Narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error LastError(std::string_view what, DWORD code) {
  int errno_code = static_cast<int>(code);
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno_code = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
      errno_code = EACCES;
      break;
    case ERROR_INVALID_PARAMETER:
      errno_code = ESRCH;  // OpenProcess of a pid that does not exist
      break;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      errno_code = ETIMEDOUT;
      break;
    default:
      break;
  }
  return Error{errno_code, std::string(what) + ": " + ErrorText(code)};
}

}  // namespace agent::platform::windows
