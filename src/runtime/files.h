#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/result.h"

namespace agent::runtime {

// How the components reach their configuration and state files. The wiring makes one and hands
// it by reference, like the clock; tests hand one that holds the files in memory or fails a
// call with a chosen error. Each call has the meaning and the error texts of the platform call
// named beside it.
class Files {
 public:
  virtual ~Files() = default;

  // Whole content (platform::ReadWholeFile): a file that cannot be opened gives a message that
  // starts with "open " (platform::IsOpenError).
  virtual platform::Result<std::string> Read(const std::string& path) = 0;
  // Whether something is at `path` (platform::IsFileExist).
  virtual bool Exists(const std::string& path) = 0;
  // Appends `data` as one piece, creating the file with the permission bits `mode`
  // (platform::AppendToFile).
  virtual platform::Result<void> Append(const std::string& path, std::string_view data, unsigned mode) = 0;
  // At most the last `limit` bytes (platform::ReadFileTail).
  virtual platform::Result<platform::FileTail> ReadTail(const std::string& path, std::uint64_t limit) = 0;
  // platform::RemoveFile.
  virtual platform::Result<void> Remove(const std::string& path) = 0;
};

// The files on disk, through the platform layer.
class SystemFiles final : public Files {
 public:
  platform::Result<std::string> Read(const std::string& path) override;
  bool Exists(const std::string& path) override;
  platform::Result<void> Append(const std::string& path, std::string_view data, unsigned mode) override;
  platform::Result<platform::FileTail> ReadTail(const std::string& path, std::uint64_t limit) override;
  platform::Result<void> Remove(const std::string& path) override;
};

}  // namespace agent::runtime
