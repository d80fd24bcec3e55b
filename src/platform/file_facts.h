#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace agent::platform {

// What an operator's check needs to know about a path, read without changing anything. Where
// the system has no owners or permission bits (Windows), `owner` is empty and `mode` 0.
struct FileFacts {
  bool directory = false;
  bool regular = false;
  bool symlink = false;       // the path itself is a symbolic link (the other facts are its target's)
  unsigned mode = 0;          // permission bits, e.g. 0640
  std::uint32_t uid = 0;
  std::string owner;          // the owner's user name, or its number when it has none
  bool read_only_fs = false;  // on a file system mounted read-only
  bool writable = false;      // this process may write to it (as the kernel decides, for root too)
};

// Facts of `path` (following a symbolic link); ENOENT when nothing is there.
Result<FileFacts> ReadFileFacts(const std::string& path);

// True when the permission bits let users other than the owner write: group or others write.
inline bool WritableByOthers(unsigned mode) { return (mode & 0022) != 0; }

// The first port that any local user may listen on: ports below it need a privilege. Read from
// the kernel where it is a setting; 0 where every user may listen on every port.
unsigned UnprivilegedPortStart();

}  // namespace agent::platform
