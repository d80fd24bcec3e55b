#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace agent::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
// create_directory fails on an existing name, so the random name is unique across test
// binaries that run side by side.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test") {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() /
                             ("agent_" + std::string(tag) + "_" + std::to_string(random()) + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
    }
    if (path_.empty()) ADD_FAILURE() << "no temporary directory for " << tag;
  }
  ~TempDir() {
    std::error_code ec;  // a test may already have removed the directory itself
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path() const { return path_.string(); }
  const std::filesystem::path& Fs() const { return path_; }

  // Written beside and renamed, so a reader never sees half a file.
  void Write(const std::string& name, const std::string& content) const {
    const auto tmp = path_ / (name + ".part");
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
    // Windows refuses to replace a file that a reader holds open at that moment (a component
    // under test reading it): the rename is tried again until the reader has let go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (std::filesystem::rename(tmp, path_ / name, ec), ec && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ec) throw std::filesystem::filesystem_error("replace", tmp, path_ / name, ec);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Remove(const std::string& name) const { std::filesystem::remove(path_ / name); }

 private:
  std::filesystem::path path_;
};

}  // namespace agent::testing
