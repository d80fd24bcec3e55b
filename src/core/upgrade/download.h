#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <tuple>
#include <type_traits>

#include "core/http/transport.h"
#include "core/json/json.h"

namespace agent::core::upgrade {

// Packages may be large, but never unbounded: a bigger answer is refused. They are written to
// disk as they arrive, never held in memory.
inline constexpr std::size_t kMaxPackageBytes = 512u * 1024 * 1024;

// What the last successful download left in the temporary directory.
struct Info {
  std::string Version;
  std::string File;
  std::int64_t Size = 0;
  std::string Md5;
};

inline constexpr auto JsonFields(std::type_identity<Info>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("version", &Info::Version), json::Field("file", &Info::File),
                    json::Field("size", &Info::Size), json::Field("md5", &Info::Md5)};
}

// Fetches offered packages into `tmp_home` (the agent's .tmp directory), checks their digest
// and records the last one in the info file, so the same version is not fetched twice.
class Downloader {
 public:
  Downloader(http::HttpTransport& transport, std::string tmp_home, std::size_t max_package_bytes = kMaxPackageBytes);

  std::expected<void, std::string> Download(const std::string& url, const std::string& version,
                                            const std::string& md5str);
  bool isDownloaded(const std::string& version);

  std::string InfoPath() const { return tmp_home_ + "/info"; }

 private:
  http::HttpTransport& transport_;
  const std::string tmp_home_;
  const std::size_t max_package_bytes_;
};

// The last piece of `url` after its last "/" (a query included); `defaultName` only when there
// is no piece at all.
std::string extractNameFromUrl(const std::string& url, const std::string& defaultName);

// A package name that stays inside the temporary directory: not empty, not "." or "..", and no
// path separator of any platform.
bool IsSafePackageName(const std::string& name);

}  // namespace agent::core::upgrade
