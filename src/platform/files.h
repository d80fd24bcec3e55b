#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace agent::platform {

// Whether something is at `path` (following symbolic links): false when the system says nothing
// is there (also when a folder on the way is a file); an error "stat <path>: <reason>" when the
// path cannot be examined for another reason. The one way the agent asks whether a path exists.
Result<bool> PathExists(const std::string& path);

// True when the path can be examined, or when the error says that it exists.
inline bool IsFileExist(const std::string& path) {
  const auto exists = PathExists(path);
  return exists ? *exists : exists.error().code == EEXIST;
}

// Creates the single folder `path` (not its parents) with the system's default permission bits
// (0777 before the umask); a folder already there is no error. The error reads
// "mkdir <path>: <reason>".
Result<void> CreateFolder(const std::string& path);

// Whole content of a file. The error text names the step and the path, e.g.
// "open /etc/x: no such file or directory".
Result<std::string> ReadWholeFile(const std::string& path);

// Whether ReadWholeFile failed to open the file (missing, not permitted), rather than to read a
// file it opened (a folder, an I/O error).
inline bool IsOpenError(const Error& error) { return error.message.starts_with("open "); }

// A file read piece by piece, each piece handed to `sink` as it is read; `sink` returning false
// stops the read early without an error.
Result<void> ReadFileInPieces(const std::string& path, const std::function<bool(std::string_view)>& sink);

// Creates the folder `path` and its missing parents, each folder it creates with exactly the
// permission bits `mode` whatever the umask (where the system has permission bits). Folders that
// exist keep theirs.
Result<void> CreateDirectories(const std::string& path, unsigned mode);

// Creates `path` empty with exactly the permission bits `mode` (where the system has them) when
// nothing is there yet: for a file that a library opens by itself, so that it never exists with
// wider permissions first.
Result<void> CreateFileIfMissing(const std::string& path, unsigned mode);

// For a file that a library opened: keeps it out of the programs the agent starts
// (close-on-exec; not inheritable on Windows) and takes away the permission bits beyond
// `max_mode` (where the system has them).
void RestrictOpenedFile(std::FILE* file, unsigned max_mode);

// Writes `data` to `path`, replacing an older file, and leaves the file with exactly the
// permission bits `mode` where the system has such bits (Windows has none).
Result<void> WriteWholeFile(const std::string& path, std::string_view data, unsigned mode);

// Appends `data` to `path` as one piece, creating the file with the permission bits `mode`
// where the system has them.
Result<void> AppendToFile(const std::string& path, std::string_view data, unsigned mode);

// At most the last `limit` bytes of a file; `cut` tells that older bytes were left out.
struct FileTail {
  std::string content;
  bool cut = false;
};
Result<FileTail> ReadFileTail(const std::string& path, std::uint64_t limit);

Result<void> RemoveFile(const std::string& path);

// A file received piece by piece under a name of its own in a directory, removed again unless
// it is kept. While it is open, RemoveAbandonedPartialFiles of any process leaves it alone.
class PartialFile {
 public:
  // A new file in `dir` whose name starts with `prefix`.
  static Result<PartialFile> Create(const std::string& dir, std::string_view prefix);
  PartialFile(PartialFile&&) noexcept;
  PartialFile& operator=(PartialFile&&) noexcept;
  ~PartialFile();

  const std::string& path() const;
  Result<void> Append(std::string_view data);
  // Gives the file the permission bits `mode` (where the system has them), puts it on disk and
  // then at `target` in one step, replacing an older file there, and puts that name change on
  // disk too: after a power cut `target` holds the whole file or what it held before. The file
  // is then no longer removed.
  Result<void> Keep(const std::string& target, unsigned mode);

  struct State;

 private:
  explicit PartialFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Removes the files in `dir` whose names start with `prefix` and that no PartialFile holds:
// those of a process that ended before it could clean up.
void RemoveAbandonedPartialFiles(const std::string& dir, std::string_view prefix);

// A regular file that this process may run.
bool IsExecutableFile(const std::string& path);

// Whether the system can hold `name` as the name of one file in a folder: not empty, not "." or
// "..", no separator, and within the system's rules (Linux: no NUL, at most 255 bytes; Windows:
// none of <>:"/\|?* or control characters, no trailing dot or space, no device name such as
// CON or NUL, at most 255 UTF-16 units).
bool CanHoldFileName(std::string_view name);

// Path syntax of the build's system: the characters that separate directories in a path
// ("/"; "\\" and "/" on Windows), the separator of the directories in the PATH variable
// (':'; ';' on Windows), and whether a path is absolute ("/x"; "C:\x" or "\\server\share").
std::string_view DirectorySeparators();
char SearchPathSeparator();
bool IsAbsolutePath(std::string_view path);
// Length of the volume name at the start of a path: 0 on POSIX systems; "C:" or
// "\\server\share" (with either separator) on Windows.
std::size_t VolumeNameLength(std::string_view path);

}  // namespace agent::platform
