#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/files.h"

namespace agent::testing {

// Files held in memory. A path holds a text, or is there but fails every call with a chosen
// error (a folder, an I/O error, a full disk); any other path is missing, and the calls fail as
// the platform layer reports a missing file ("open <path>: no such file or directory").
class MemoryFiles final : public runtime::Files {
 public:
  void Put(const std::string& path, std::string text) {
    std::lock_guard lock(mutex_);
    failures_.erase(path);
    texts_[path] = std::move(text);
  }

  void Fail(const std::string& path, platform::Error error) {
    std::lock_guard lock(mutex_);
    texts_.erase(path);
    failures_[path] = std::move(error);
  }

  // The text at `path`; empty when it holds none.
  std::string Text(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = texts_.find(path);
    return it == texts_.end() ? std::string() : it->second;
  }

  // How many times `path` was read, whole or its tail.
  int Reads(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = reads_.find(path);
    return it == reads_.end() ? 0 : it->second;
  }

  platform::Result<std::string> Read(const std::string& path) override {
    std::lock_guard lock(mutex_);
    ++reads_[path];
    if (const auto text = texts_.find(path); text != texts_.end()) return text->second;
    return std::unexpected(FailureOf(path, "open"));
  }

  bool Exists(const std::string& path) override {
    std::lock_guard lock(mutex_);
    return texts_.contains(path) || failures_.contains(path);
  }

  platform::Result<void> Append(const std::string& path, std::string_view data, unsigned) override {
    std::lock_guard lock(mutex_);
    if (failures_.contains(path)) return std::unexpected(failures_.at(path));
    texts_[path].append(data);
    return {};
  }

  platform::Result<platform::FileTail> ReadTail(const std::string& path, std::uint64_t limit) override {
    std::lock_guard lock(mutex_);
    ++reads_[path];
    const auto text = texts_.find(path);
    if (text == texts_.end()) return std::unexpected(FailureOf(path, "open"));
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, text->second.size()));
    return platform::FileTail{.content = text->second.substr(text->second.size() - keep),
                              .cut = keep < text->second.size()};
  }

  platform::Result<void> Remove(const std::string& path) override {
    std::lock_guard lock(mutex_);
    if (texts_.erase(path) > 0) return {};
    return std::unexpected(FailureOf(path, "remove"));
  }

 private:
  // The chosen error of a failing path, or the step's error for a missing file.
  platform::Error FailureOf(const std::string& path, std::string_view step) const {
    if (const auto failure = failures_.find(path); failure != failures_.end()) return failure->second;
    return platform::Error{ENOENT, std::string(step) + " " + path + ": no such file or directory"};
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> texts_;         // guarded by mutex_
  std::map<std::string, platform::Error> failures_;  // guarded by mutex_
  std::map<std::string, int> reads_;                 // guarded by mutex_
};

}  // namespace agent::testing
