#include "core/upgrade/download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/http/crypto.h"
#include "core/http/utils.h"
#include "core/logs/loggers.h"

namespace agent::core::upgrade {
namespace {

namespace logs = core::logs;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Writes `data` to `path`, replacing an older file, and leaves the file with exactly `mode`.
std::expected<void, std::string> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  std::string error;
  if (::fchmod(fd, mode) != 0) error = "chmod " + path + ": " + std::strerror(errno);
  for (std::size_t done = 0; error.empty() && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "write " + path + ": " + std::strerror(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error.empty()) error = "close " + path + ": " + std::strerror(errno);
  if (!error.empty()) return std::unexpected(error);
  return {};
}

// Packages are received under a name of this form and renamed once complete and checked.
constexpr std::string_view kPartialPrefix = ".download-";

// A package being received: a file of its own in the temporary directory, removed again
// unless it is kept. It is locked while it is written, so the clean-up of files that an
// ended agent left behind never takes one that another download is still writing.
class PartialFile {
 public:
  explicit PartialFile(const std::string& dir) : path_(dir + "/" + std::string(kPartialPrefix) + "XXXXXX") {
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) {
      error_ = "create " + path_ + ": " + std::strerror(errno);
      return;
    }
    (void)::flock(fd_, LOCK_EX);
  }
  ~PartialFile() {
    if (fd_ >= 0 && !kept_) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Why the file could not be made or written; empty while all is well.
  const std::string& Error() const { return error_; }

  bool Append(std::string_view data) {
    while (error_.empty() && !data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = "write " + path_ + ": " + std::strerror(errno);
        break;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return error_.empty();
  }

  // Gives the file `mode` and puts it at `target` in one step, replacing an older file there.
  bool Keep(const std::string& target, mode_t mode) {
    if (!error_.empty()) return false;
    if (::fchmod(fd_, mode) != 0) {
      error_ = "chmod " + path_ + ": " + std::strerror(errno);
    } else if (::rename(path_.c_str(), target.c_str()) != 0) {
      error_ = "rename " + path_ + " to " + target + ": " + std::strerror(errno);
    } else {
      kept_ = true;
    }
    return kept_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
  std::string error_;
};

// Removes the partial packages of downloads that ended with the agent (a crash, a fuse trip)
// before they could clean up after themselves; one still being written holds its lock.
void RemoveLeftovers(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.path().filename().string().starts_with(kPartialPrefix)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(entry.path().c_str());
    ::close(fd);
  }
}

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
  struct stat st {};
  if (::stat(InfoPath().c_str(), &st) != 0 || st.st_size == 0) return false;
  std::ifstream in(InfoPath(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    logs::Vyn().error("Read info file failed, err: {}", std::strerror(errno));
    return false;
  }
  auto info = json::Decode<Info>(text.str());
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
  RemoveLeftovers(tmp_home_);
  PartialFile partial(tmp_home_);
  if (!partial.Error().empty()) {
    logs::Vyn().error("Write new package to local failed, err: {}.", partial.Error());
    return std::unexpected(partial.Error());
  }
  http::Md5Stream md5;
  std::int64_t size = 0;
  auto fetched = transport_.HTTPGetTo(url, max_package_bytes_, [&](std::string_view piece) {
    md5.Update(piece);
    size += static_cast<std::int64_t>(piece.size());
    return partial.Append(piece);
  });
  if (!partial.Error().empty()) {
    logs::Vyn().error("Write new package to local failed, err: {}.", partial.Error());
    return std::unexpected(partial.Error());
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
  if (!partial.Keep(path, 0700)) {
    logs::Vyn().error("Write new package to local failed, err: {}.", partial.Error());
    return std::unexpected(partial.Error());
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
