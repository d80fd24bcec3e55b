#include "core/upgrade/download.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cstdio>
#include <optional>

#include "core/upgrade/agent_home.h"
#include "core/http/url.h"
#include "core/util/digests.h"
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

// Packages (and the info file) are written under a name of this form and renamed once complete
// and checked.
constexpr std::string_view kPartialPrefix = ".download-";
constexpr std::string_view kInfoName = "info";

// Writes `data` to `path` so that after a power cut `path` holds either all of it or what it held
// before, and leaves the file with exactly `mode`.
std::expected<void, std::string> WriteFileDurably(const std::string& dir, const std::string& path,
                                                  std::string_view data, unsigned mode) {
  auto file = platform::PartialFile::Create(dir, kPartialPrefix);
  if (!file) return std::unexpected(file.error().message);
  if (auto appended = file->Append(data); !appended) return std::unexpected(appended.error().message);
  if (auto kept = file->Keep(path, mode); !kept) return std::unexpected(kept.error().message);
  return {};
}

// A name from the server as it may go into a log line: control characters escaped, so that it
// cannot begin a line of its own.
std::string Printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

Downloader::Downloader(http::HttpTransport& transport, runtime::Files& files, std::string tmp_home,
                       std::size_t max_package_bytes)
    : transport_(transport), files_(files), tmp_home_(std::move(tmp_home)), max_package_bytes_(max_package_bytes) {}

std::string extractNameFromUrl(const std::string& url, const std::string& defaultName) {
  if (url.empty()) return defaultName;
  // The path alone: a query (pre-signed storage URLs always carry one) or a fragment is no part
  // of a file name, and a URL without a path names no file.
  std::string_view path = url;
  path = path.substr(0, path.find_first_of("?#"));
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  const auto slash = path.find_last_of('/');
  const std::string_view piece = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // As the server means it; a malformed escape keeps the text as written (the fetch refuses it).
  auto decoded = http::PercentDecode(piece, false);
  return decoded ? *decoded : std::string(piece);
}

bool IsSafePackageName(const std::string& name) {
  // The agent's own files in the folder; letter case aside, since some systems ignore it.
  const std::string lower = Lower(name);
  if (lower == kInfoName || lower.starts_with(kPartialPrefix)) return false;
  return name.find('\\') == std::string::npos && platform::CanHoldFileName(name);
}

bool Downloader::isDownloaded(const std::string& version) {
  // A file that cannot be opened counts as no record, as an empty one does.
  auto text = files_.Read(InfoPath());
  if (!text && platform::IsOpenError(text.error())) return false;
  if (!text) {
    logs::Vyn().error("Read info file failed, err: {}", text.error().message);
    return false;
  }
  if (text->empty()) return false;
  auto info = json::Decode<Info>(*text);
  if (!info) {
    logs::Vyn().error("Parse info file failed, err: {}", info.error());
    return false;
  }
  if (info->Version == version) {
    if (!RecordedPackageIntact(*info, *text)) return false;
    logs::Vyn().info("Already download the new package.");
    return true;
  }
  logs::Vyn().info("Should download the new package, version is: {}", version);
  return false;
}

bool Downloader::RecordedPackageIntact(const Info& info, const std::string& record) {
  {
    std::lock_guard lock(verified_mutex_);
    if (verified_record_ == record) return true;
  }
  util::Md5Stream md5;
  std::int64_t size = 0;
  auto read = platform::ReadFileInPieces(info.File, [&](std::string_view piece) {
    md5.Update(piece);
    size += static_cast<std::int64_t>(piece.size());
    return true;
  });
  std::string mismatch;
  if (!read && !platform::IsOpenError(read.error())) {
    mismatch = read.error().message;
  } else if (read) {
    const std::string digest = md5.HexDigest();
    if (size != info.Size) {
      mismatch = "size " + std::to_string(size) + " instead of " + std::to_string(info.Size);
    } else if (digest != Lower(info.Md5)) {
      mismatch = "md5 " + digest + " instead of " + info.Md5;
    }
  }
  // A package that is gone (read failed to open it) still counts: whatever installs packages may
  // move it away.
  if (!mismatch.empty()) {
    logs::Vyn().warn("Recorded package {} does not match the info file ({}); it is downloaded again",
                     Printable(info.File), mismatch);
    return false;
  }
  std::lock_guard lock(verified_mutex_);
  verified_record_ = record;
  return true;
}

std::expected<void, std::string> Downloader::Download(const std::string& url, const std::string& version,
                                                      const std::string& md5str) {
  if (isDownloaded(version)) return {};
  if (auto made = CreateDir(tmp_home_); !made) {
    logs::Vyn().error("Create agent tmp dir failed, err: {}", made.error());
    return std::unexpected(made.error());
  }
  const std::string name = extractNameFromUrl(url, "agent_" + version + ".tar.gz");
  // The name comes from the server's URL: refuse anything that would leave the directory
  // before fetching a byte.
  if (!IsSafePackageName(name)) {
    const std::string error = "invalid package name [" + Printable(name) + "] in download url";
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
  util::Md5Stream md5;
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
  // The package is on disk (Keep saw to it) before the info file records it.
  const Info info{.Version = version, .File = path, .Size = size, .Md5 = md5str};
  const std::string text = json::Encode(info);
  if (auto written = WriteFileDurably(tmp_home_, InfoPath(), text, 0600); !written) {
    logs::Vyn().error("Write info to local failed, err: {}.", written.error());
    return std::unexpected(written.error());
  }
  logs::Vyn().info("Download new package success.");
  return {};
}

}  // namespace agent::core::upgrade
