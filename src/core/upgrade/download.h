#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>

#include "core/http/transport.h"
#include "core/json/json.h"
#include "runtime/files.h"

namespace agent::core::upgrade {

// Packages may be large, but never unbounded: a bigger answer is refused. They are written to
// disk as they arrive, never held in memory.
inline constexpr std::size_t kMaxPackageBytes = 512u * 1024 * 1024;

// What the last successful download left in the temporary directory.
// Member names kept as the design documents name these fields; the keys written and read are in
// JsonFields below.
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
// and records the last one in the info file, so the same version is not fetched twice. The info
// file is read through `files`.
class Downloader {
 public:
  Downloader(http::HttpTransport& transport, runtime::Files& files, std::string tmp_home,
             std::size_t max_package_bytes = kMaxPackageBytes);

  std::expected<void, std::string> Download(const std::string& url, const std::string& version,
                                            const std::string& md5str);
  // isDownloaded and extractNameFromUrl keep the names the design documents give them.
  bool isDownloaded(const std::string& version);

  std::string InfoPath() const { return tmp_home_ + "/info"; }

 private:
  // Whether the package that `info` (the info file's text `record`) records still has the size
  // and digest recorded, read once per record in this process: a power cut, or damage since,
  // leaves a package that no longer matches, and it is then fetched again.
  bool RecordedPackageIntact(const Info& info, const std::string& record);

  http::HttpTransport& transport_;
  runtime::Files& files_;
  const std::string tmp_home_;
  const std::size_t max_package_bytes_;
  std::mutex verified_mutex_;
  std::string verified_record_;  // guarded by verified_mutex_: the record last found intact
};

// The last piece of the path of `url` (no query, no fragment), percent escapes decoded;
// `defaultName` only for an empty URL.
std::string extractNameFromUrl(const std::string& url, const std::string& defaultName);

// A package name that stays inside the temporary directory and is none of the agent's own files
// there: a name the system can hold (platform::CanHoldFileName), no path separator of any
// platform, not the info file and not a partial file, in any letter case.
bool IsSafePackageName(const std::string& name);

}  // namespace agent::core::upgrade
