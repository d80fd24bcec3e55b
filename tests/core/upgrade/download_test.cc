#include "core/upgrade/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/endpoint_rig.h"
#include "support/fake_endpoint.h"
#include "support/log_capture.h"

namespace agent::core::upgrade {
namespace {

namespace fs = std::filesystem;
using agent::testing::EndpointRig;
using agent::testing::LogCapture;
using agent::testing::Reply;

constexpr const char* kBody = "The quick brown fox jumps over the lazy dog";
constexpr const char* kDigest = "9e107d9d372bb6826bd81d3542a419d6";  // MD5 of kBody
constexpr const char* kDigestUpper = "9E107D9D372BB6826BD81D3542A419D6";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned Mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every path below `root`, relative to it.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.insert(fs::relative(entry.path(), root).string());
  }
  return names;
}

// A downloader writing below <scratch>/.tmp, fetching from the fake endpoint.
struct DownloadRig {
  explicit DownloadRig(std::size_t limit = kMaxPackageBytes)
      : tmp(rig.dir.Fs() / ".tmp"), downloader(*rig.transport, tmp.string(), limit) {}

  std::string Url(const std::string& path) const { return rig.endpoint.BaseUrl() + path; }

  LogCapture logs;
  EndpointRig rig;
  fs::path tmp;
  Downloader downloader;
};

TEST(Download, OfferIsFetchedCheckedRecordedAndNotFetchedAgain) {
  DownloadRig d;
  d.rig.endpoint.SetReply("/pkg/agent_2.0.0.zip", Reply{.status = 200, .body = kBody});
  const std::string url = d.Url("/pkg/agent_2.0.0.zip");

  auto done = d.downloader.Download(url, "2.0.0", kDigestUpper);
  ASSERT_TRUE(done.has_value()) << done.error() << d.logs.Dump();
  const fs::path package = d.tmp / "agent_2.0.0.zip";
  EXPECT_EQ(ReadFile(package), kBody);
  EXPECT_EQ(Mode(package), 0700u);
  EXPECT_EQ(Mode(d.tmp / "info"), 0600u);
  // The digest keeps the letter case of the offer.
  EXPECT_EQ(ReadFile(d.tmp / "info"), R"({"version":"2.0.0","file":")" + package.string() +
                                          R"(","size":43,"md5":")" + kDigestUpper + R"("})");
  EXPECT_TRUE(d.logs.Contains(spdlog::level::info, "Download new package success."));
  EXPECT_EQ(d.rig.endpoint.CountTo("/pkg/agent_2.0.0.zip"), 1u);
  EXPECT_FALSE(d.rig.endpoint.Requests().front().is_signed);

  // The same offer again is a no-op.
  d.logs.Clear();
  ASSERT_TRUE(d.downloader.Download(url, "2.0.0", kDigestUpper).has_value());
  EXPECT_TRUE(d.logs.Contains(spdlog::level::info, "Already download the new package."));
  EXPECT_EQ(d.rig.endpoint.Requests().size(), 1u);

  // Another version is fetched and replaces the record; the older package stays.
  d.logs.Clear();
  d.rig.endpoint.SetReply("/pkg/agent_2.0.1.zip", Reply{.status = 200, .body = kBody});
  ASSERT_TRUE(d.downloader.Download(d.Url("/pkg/agent_2.0.1.zip"), "2.0.1", kDigest).has_value());
  EXPECT_TRUE(d.logs.Contains(spdlog::level::info, "Should download the new package, version is: 2.0.1"));
  EXPECT_EQ(d.rig.endpoint.CountTo("/pkg/agent_2.0.1.zip"), 1u);
  EXPECT_TRUE(fs::exists(package));
  EXPECT_NE(ReadFile(d.tmp / "info").find(R"("version":"2.0.1")"), std::string::npos);
}

TEST(Download, WrongDigestLeavesNoRecordAndIsTriedAgain) {
  DownloadRig d;
  d.rig.endpoint.SetReply("/pkg/agent_3.zip", Reply{.status = 200, .body = kBody});
  const std::string wrong = "0123456789abcdef0123456789abcdef";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto done = d.downloader.Download(d.Url("/pkg/agent_3.zip"), "3.0.0", wrong);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "new package is invalid");
    EXPECT_EQ(d.rig.endpoint.CountTo("/pkg/agent_3.zip"), static_cast<std::size_t>(attempt));
  }
  EXPECT_TRUE(d.logs.Contains(spdlog::level::err, std::string("New package's md5[") + kDigest +
                                                      "] is not equals to the md5[" + wrong + "] of heartbeat."));
  EXPECT_FALSE(fs::exists(d.tmp / "info"));
  EXPECT_TRUE(fs::exists(d.tmp / "agent_3.zip"));  // the package stays for inspection
}

TEST(Download, NamesThatLeaveTheDirectoryAreRefused) {
  const char* const paths[] = {
      "/pkg/",
      "/pkg/..",
      "/pkg/.",
      "/pkg/..\\..\\evil.zip",
      "/pkg/a\\b.zip",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    DownloadRig d;
    const auto before = Tree(d.rig.dir.Fs());
    auto done = d.downloader.Download(d.Url(path), "2.0.0", kDigest);
    EXPECT_FALSE(done.has_value());
    EXPECT_TRUE(d.logs.Contains(spdlog::level::err, "")) << d.logs.Dump();
    // Only the (empty) temporary directory may have appeared, and nothing above the scratch dir.
    auto after = Tree(d.rig.dir.Fs());
    after.erase(".tmp");
    EXPECT_EQ(after, before);
    EXPECT_TRUE(!fs::exists(d.tmp) || fs::is_empty(d.tmp));
    EXPECT_FALSE(fs::exists(d.rig.dir.Fs().parent_path() / "evil.zip"));
  }
}

TEST(Download, SizeLimitAndTransportFailuresWriteNothing) {
  const struct {
    const char* name;
    bool chunked;
    bool listening;
  } cases[] = {
      {"declared length over the limit", false, true},
      {"chunked body over the limit", true, true},
      {"nothing listening", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadRig d(/*limit=*/16);
    d.rig.endpoint.SetReply("/pkg/big.zip", Reply{.status = 200, .body = kBody, .chunked = c.chunked});
    const std::string url = c.listening ? d.Url("/pkg/big.zip") : "http://127.0.0.1:1/pkg/big.zip";
    auto done = d.downloader.Download(url, "2.0.0", kDigest);
    EXPECT_FALSE(done.has_value());
    EXPECT_TRUE(d.logs.Contains(spdlog::level::err, "Fetch new package failed, err: ")) << d.logs.Dump();
    EXPECT_FALSE(fs::exists(d.tmp / "big.zip"));
    EXPECT_FALSE(fs::exists(d.tmp / "info"));
  }
  EXPECT_EQ(kMaxPackageBytes, 512u * 1024 * 1024);
}

TEST(Download, InfoFileDecidesWhatCountsAsDownloaded) {
  const struct {
    const char* name;
    const char* info;  // null: no info file
    const char* version;
    bool downloaded;
    const char* log;  // expected message, or null for none at all
  } cases[] = {
      {"no file", nullptr, "2.0.0", false, nullptr},
      {"empty file", "", "2.0.0", false, nullptr},
      {"empty file, empty version", "", "", false, nullptr},
      {"same version", R"({"version":"2.0.0","file":"x","size":1,"md5":"ab"})", "2.0.0", true,
       "Already download the new package."},
      {"keys in other case", R"({"VERSION":"2.0.0"})", "2.0.0", true, "Already download the new package."},
      {"other version", R"({"version":"2.0.0"})", "2.0.1", false,
       "Should download the new package, version is: 2.0.1"},
      {"broken file", "{not json", "2.0.0", false, "Parse info file failed, err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadRig d;
    fs::create_directories(d.tmp);
    if (c.info) std::ofstream(d.tmp / "info", std::ios::binary) << c.info;
    d.logs.Clear();
    EXPECT_EQ(d.downloader.isDownloaded(c.version), c.downloaded);
    if (c.log) {
      EXPECT_TRUE(d.logs.Contains(c.log)) << d.logs.Dump();
    } else {
      EXPECT_TRUE(d.logs.Records().empty()) << d.logs.Dump();
    }
  }
}

TEST(Download, PackageNameIsTheLastPieceOfTheUrl) {
  const struct {
    const char* url;
    const char* name;
    bool safe;
  } cases[] = {
      {"http://h/x/agent_2.0.0.zip", "agent_2.0.0.zip", true},
      {"http://h/x/agent.zip?sig=a&b=c", "agent.zip?sig=a&b=c", true},
      {"http://h/x/", "", false},
      {"http://h/x/..", "..", false},
      {"http://h/x/.", ".", false},
      {"http://h/x/a\\..\\b", "a\\..\\b", false},
      {"agent.zip", "agent.zip", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractNameFromUrl(c.url, "agent_1.tar.gz"), c.name) << c.url;
    EXPECT_EQ(IsSafePackageName(c.name), c.safe) << c.url;
  }
}

}  // namespace
}  // namespace agent::core::upgrade
