#include "core/upgrade/download.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include "core/http/crypto.h"
#include "core/http/utils.h"
#include "core/logs/loggers.h"
#include "platform/files.h"
#include "platform/native_text.h"

namespace agent::core::upgrade {
namespace {

namespace logs = core::logs;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Writes `data` to `path`, replacing an older file, and leaves the file with exactly `mode`.
std::expected<void, std::string> WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  auto written = platform::WriteWholeFile(path, data, mode);
  if (!written) return std::unexpected(written.error().message);
  return {};
}

// Packages are received under a name of this form and renamed once complete and checked.
constexpr std::string_view kPartialPrefix = ".download-";

}  // namespace

Downloader::Downloader(http::HttpTransport& transport, std::string tmp_home, std::size_t max_package_bytes)
    : transport_(transport), tmp_home_(std::move(tmp_home)), max_package_bytes_(max_package_bytes) {}

std::string extractNameFromUrl(const std::string& url, const std::string& defaultName) {
  // Splitting a text at "/" always yields at least one piece, so defaultName is a formality.
  const auto slash = url.find_last_of('/');
  if (slash == std::string::npos) return url.empty() ? defaultName : url;
  return url.substr(slash + 1);
}

bool IsSafePackageName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

bool Downloader::isDownloaded(const std::string& version) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(platform::PathFromUtf8(InfoPath()), ec);
  if (ec || size == 0) return false;
  auto text = platform::ReadWholeFile(InfoPath());
  if (!text) {
    logs::Vyn().error("Read info file failed, err: {}", text.error().message);
    return false;
  }
  auto info = json::Decode<Info>(*text);
  if (!info) {
    logs::Vyn().error("Parse info file failed, err: {}", info.error());
    return false;
  }
  if (info->Version == version) {
    logs::Vyn().info("Already download the new package.");
    return true;
  }
  logs::Vyn().info("Should download the new package, version is: {}", version);
  return false;
}

std::expected<void, std::string> Downloader::Download(const std::string& url, const std::string& version,
                                                      const std::string& md5str) {
  if (isDownloaded(version)) return {};
  if (auto made = http::CreateDir(tmp_home_); !made) {
    logs::Vyn().error("Create agent tmp dir failed, err: {}", made.error());
    return std::unexpected(made.error());
  }
  const std::string name = extractNameFromUrl(url, "agent_" + version + ".tar.gz");
  // The name comes from the server's URL: refuse anything that would leave the directory
  // before fetching a byte.
  if (!IsSafePackageName(name)) {
    const std::string error = "invalid package name [" + name + "] in download url";
    logs::Vyn().error("Write new package to local failed, err: {}.", error);
    return std::unexpected(error);
  }
  const std::string path = tmp_home_ + "/" + name;

  // The package goes to disk as it arrives and its digest is taken on the way, so even the
  // largest one accepted never sits in memory. Only a complete package whose digest matches
  // takes its name; anything else is removed with the partial file.
  platform::RemoveAbandonedPartialFiles(tmp_home_, kPartialPrefix);
  auto partial = platform::PartialFile::Create(tmp_home_, kPartialPrefix);
  if (!partial) {
    logs::Vyn().error("Write new package to local failed, err: {}.", partial.error().message);
    return std::unexpected(partial.error().message);
  }
  http::Md5Stream md5;
  std::int64_t size = 0;
  std::optional<platform::Error> write_error;
  auto fetched = transport_.HTTPGetTo(url, max_package_bytes_, [&](std::string_view piece) {
    md5.Update(piece);
    size += static_cast<std::int64_t>(piece.size());
    if (auto appended = partial->Append(piece); !appended) write_error = appended.error();
    return !write_error;
  });
  if (write_error) {
    logs::Vyn().error("Write new package to local failed, err: {}.", write_error->message);
    return std::unexpected(write_error->message);
  }
  if (!fetched) {
    logs::Vyn().error("Fetch new package failed, err: {}.", fetched.error());
    return std::unexpected(fetched.error());
  }
  const std::string digest = md5.HexDigest();
  if (digest != Lower(md5str)) {
    logs::Vyn().error("New package's md5[{}] is not equals to the md5[{}] of heartbeat.", digest, md5str);
    return std::unexpected("new package is invalid");
  }
  if (auto kept = partial->Keep(path, 0700); !kept) {
    logs::Vyn().error("Write new package to local failed, err: {}.", kept.error().message);
    return std::unexpected(kept.error().message);
  }
  const Info info{.Version = version, .File = path, .Size = size, .Md5 = md5str};
  const std::string text = json::Encode(info);
  if (auto written = WriteFile(InfoPath(), text, 0600); !written) {
    logs::Vyn().error("Write info to local failed, err: {}.", written.error());
    return std::unexpected(written.error());
  }
  logs::Vyn().info("Download new package success.");
  return {};
}

}  // namespace agent::core::upgrade
