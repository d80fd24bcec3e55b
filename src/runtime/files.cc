#include "runtime/files.h"

namespace agent::runtime {

platform::Result<std::string> SystemFiles::Read(const std::string& path) { return platform::ReadWholeFile(path); }

bool SystemFiles::Exists(const std::string& path) { return platform::IsFileExist(path); }

platform::Result<void> SystemFiles::Append(const std::string& path, std::string_view data, unsigned mode) {
  return platform::AppendToFile(path, data, mode);
}

platform::Result<platform::FileTail> SystemFiles::ReadTail(const std::string& path, std::uint64_t limit) {
  return platform::ReadFileTail(path, limit);
}

platform::Result<void> SystemFiles::Remove(const std::string& path) { return platform::RemoveFile(path); }

}  // namespace agent::runtime
