#include "platform/file_facts.h"

#include <windows.h>

#include <cerrno>

#include "platform/windows/text.h"

namespace agent::platform {

// Windows has no owner names or permission bits that the checks read; the read-only attribute
// stands for "not writable".
Result<FileFacts> ReadFileFacts(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(windows::Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    Error error = windows::LastError("stat " + path, err);
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) error.code = ENOENT;
    return std::unexpected(error);
  }
  FileFacts facts;
  facts.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.regular = !facts.directory;
  facts.symlink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts.writable = facts.directory || (attributes & FILE_ATTRIBUTE_READONLY) == 0;
  return facts;
}

// Any user may listen on any port.
unsigned UnprivilegedPortStart() { return 0; }

}  // namespace agent::platform
