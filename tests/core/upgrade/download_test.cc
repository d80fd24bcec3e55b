#include "core/upgrade/download.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "core/util/digests.h"

#include "platform/build_info.h"
#include "support/endpoint_rig.h"
#include "support/fake_endpoint.h"
#include "support/log_capture.h"
#include "support/memory_files.h"
#include "support/system.h"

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

// The permission bits of a file; `want` itself where the system has none (Windows).
unsigned Mode(const fs::path& path, unsigned want) { return agent::testing::FileMode(path).value_or(want); }

// The package path as the info file records it: the directory as given, "/", the name.
std::string Recorded(const fs::path& tmp, const std::string& name) {
  return nlohmann::json(tmp.string() + "/" + name).dump();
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
      : tmp(rig.dir.Fs() / ".tmp"), downloader(*rig.transport, rig.files, tmp.string(), limit) {}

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
  EXPECT_EQ(Mode(package, 0700), 0700u);
  EXPECT_EQ(Mode(d.tmp / "info", 0600), 0600u);
  // The digest keeps the letter case of the offer.
  EXPECT_EQ(ReadFile(d.tmp / "info"), R"({"version":"2.0.0","file":)" + Recorded(d.tmp, "agent_2.0.0.zip") +
                                          R"(,"size":43,"md5":")" + kDigestUpper + R"("})");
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
  // Neither the package nor any part of it is left behind.
  EXPECT_EQ(Tree(d.tmp), std::set<std::string>{});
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
    EXPECT_TRUE(!fs::exists(d.tmp) || fs::is_empty(d.tmp));
  }
  EXPECT_EQ(kMaxPackageBytes, 512u * 1024 * 1024);
}

// Serves one package on 127.0.0.1: `block` repeated `blocks` times, its length declared. After
// `pause_at` bytes it waits until `resume` holds (at most 10 s), or ends the connection there
// when `cut` is set.
class PackageServer {
 public:
  struct Options {
    std::string block;
    std::size_t blocks = 1;
    std::size_t pause_at = std::string::npos;
    std::function<bool()> resume = [] { return true; };
    bool cut = false;
  };

  explicit PackageServer(Options options) : options_(std::move(options)) {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) { Serve(res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      ADD_FAILURE() << "package server: cannot listen on loopback";
      return;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only works once the accept loop runs.
    if (!agent::testing::WaitFor([this] { return server_.is_running(); }, std::chrono::seconds(30))) {
      ADD_FAILURE() << "package server: did not start";
    }
  }
  ~PackageServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  // Whether `resume` held while the server paused.
  bool Resumed() { return agent::testing::WaitFor([this] { return served_.load(); }, std::chrono::seconds(30)) && resumed_; }

 private:
  void Serve(httplib::Response& res) {
    const std::size_t total = options_.block.size() * options_.blocks;
    res.set_content_provider(total, "application/octet-stream",
                             [this, total](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == options_.pause_at) {
                                 if (options_.cut) {
                                   served_ = true;
                                   return false;  // the connection ends here
                                 }
                                 resumed_ = agent::testing::WaitFor(options_.resume, std::chrono::seconds(10));
                               }
                               const std::size_t at = offset % options_.block.size();
                               // Whole blocks up to a pause: Wine's sockets take many small sends slowly.
                               std::size_t n = options_.block.size() - at;
                               if (offset < options_.pause_at) n = std::min(n, options_.pause_at - offset);
                               const bool sent = sink.write(options_.block.data() + at, n);
                               if (!sent || offset + n == total) served_ = true;
                               return sent;
                             });
  }

  Options options_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> resumed_ = false;
  std::atomic<bool> served_ = false;
};

// Bytes that do not compress or repeat within a block.
std::string Block(std::size_t size) {
  std::string block(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return block;
}

std::uintmax_t LargestFileBelow(const fs::path& dir) {
  std::uintmax_t largest = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) largest = std::max(largest, entry.file_size(ec));
  }
  return largest;
}

TEST(Download, PackageIsWrittenToItsFileAsItArrives) {
  DownloadRig d;
  const std::string block = Block(1024 * 1024);
  std::string body;
  for (int i = 0; i < 4; ++i) body += block;
  constexpr std::size_t kHalf = 2 * 1024 * 1024;
  PackageServer server({.block = block,
                        .blocks = 4,
                        .pause_at = kHalf,
                        .resume = [&] { return LargestFileBelow(d.tmp) >= kHalf; }});

  auto done = d.downloader.Download(server.Url("agent_4.zip"), "4.0.0", util::Md5Hex(body));
  ASSERT_TRUE(done.has_value()) << done.error() << d.logs.Dump();
  EXPECT_TRUE(server.Resumed()) << "the first half was not on disk while the second was on its way";
  EXPECT_EQ(ReadFile(d.tmp / "agent_4.zip"), body);
  EXPECT_EQ(Mode(d.tmp / "agent_4.zip", 0700), 0700u);
  EXPECT_EQ(Tree(d.tmp), (std::set<std::string>{"agent_4.zip", "info"}));
  EXPECT_NE(ReadFile(d.tmp / "info").find(R"("size":4194304)"), std::string::npos);
}

TEST(Download, PackageIsNeverHeldWholeInMemory) {
  DownloadRig d;
  // Twice the margin below; small enough to arrive within the transfer limit under Wine.
  constexpr std::size_t kBlocks = 32;  // MiB
  PackageServer server({.block = Block(1024 * 1024), .blocks = kBlocks});
  // The peak starts again from the present size where the system allows it (Linux); elsewhere
  // the peak so far is the baseline, which a package held whole would still exceed.
  const bool reset = agent::testing::ResetPeakResident();
  const std::size_t before_kb =
      reset ? agent::testing::ResidentKb() : std::max(agent::testing::ResidentKb(), agent::testing::PeakResidentKb());

  auto done = d.downloader.Download(server.Url("agent_5.zip"), "5.0.0", "0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "new package is invalid") << d.logs.Dump();
  const std::size_t peak_kb = agent::testing::PeakResidentKb();
  EXPECT_LT(peak_kb, before_kb + 16 * 1024) << "peak " << peak_kb << " kB, " << before_kb << " kB before";
  EXPECT_EQ(Tree(d.tmp), std::set<std::string>{});
}

TEST(Download, TransferCutShortLeavesNoPartialFile) {
  DownloadRig d;
  const std::string block = Block(1024 * 1024);
  PackageServer server({.block = block, .blocks = 3, .pause_at = 1024 * 1024 + 5, .cut = true});
  auto done = d.downloader.Download(server.Url("agent_6.zip"), "6.0.0", "0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(d.logs.Contains(spdlog::level::err, "Fetch new package failed, err: ")) << d.logs.Dump();
  EXPECT_EQ(Tree(d.tmp), std::set<std::string>{});
}

TEST(Download, PartialFilesLeftByAnEndedAgentAreRemovedButNotOnesBeingWritten) {
  DownloadRig d;
  fs::create_directories(d.tmp);
  std::ofstream(d.tmp / ".download-left") << "half a package";
  std::ofstream(d.tmp / ".download-busy") << "being written";
  // As a download still under way holds it.
  auto busy = agent::testing::HoldAsBusy(d.tmp / ".download-busy");
  ASSERT_TRUE(busy);

  d.rig.endpoint.SetReply("/pkg/agent_7.zip", Reply{.status = 200, .body = kBody});
  ASSERT_TRUE(d.downloader.Download(d.Url("/pkg/agent_7.zip"), "7.0.0", kDigest).has_value()) << d.logs.Dump();
  EXPECT_EQ(Tree(d.tmp), (std::set<std::string>{".download-busy", "agent_7.zip", "info"}));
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

// The info file is read through the downloader's files: one that cannot be opened counts as no
// record, silently; one that opened but could not be read counts as none too, with the error.
TEST(Download, InfoFileReadErrorsCountAsNoRecord) {
  const std::string info = "/agent/.tmp/info";
  const struct {
    const char* name;
    platform::Error failure;
    const char* log;  // expected error message, or null for none at all
  } cases[] = {
      {"not permitted", {EACCES, "open " + info + ": permission denied"}, nullptr},
      {"unreadable", {EIO, "read " + info + ": input/output error"},
       "Read info file failed, err: read /agent/.tmp/info: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EndpointRig rig;
    agent::testing::MemoryFiles memory;
    memory.Fail(info, c.failure);
    Downloader downloader(*rig.transport, memory, "/agent/.tmp");
    logs.Clear();
    EXPECT_FALSE(downloader.isDownloaded("2.0.0"));
    EXPECT_EQ(memory.Reads(info), 1);
    if (c.log) {
      EXPECT_EQ(logs.Count(spdlog::level::err, c.log), 1u) << logs.Dump();
    } else {
      EXPECT_TRUE(logs.Records().empty()) << logs.Dump();
    }
  }
}

TEST(Download, PackageNameIsTheLastPieceOfTheUrlPath) {
  const std::string longest(255, 'a');
  const struct {
    std::string url;
    std::string name;
    bool safe;
  } cases[] = {
      {"http://h/x/agent_2.0.0.zip", "agent_2.0.0.zip", true},
      // A query or fragment is no part of the name: pre-signed storage URLs always carry one.
      {"http://h/x/agent.zip?sig=a&b=c", "agent.zip", true},
      {"http://h/x/agent.zip#part", "agent.zip", true},
      {"http://h/x/agent.zip?next=/y/z.zip#f", "agent.zip", true},
      {"http://h/x/?name=agent.zip", "", false},
      {"http://h?x=/agent.zip", "", false},
      {"http://h", "", false},
      {"http://h/x/", "", false},
      {"http://h/x/..", "..", false},
      {"http://h/x/.", ".", false},
      {"http://h/x/a\\..\\b", "a\\..\\b", false},
      // Escapes are decoded: the name the server means, and the separators it might hide.
      {"http://h/x/agent%201.zip", "agent 1.zip", true},
      {"http://h/x/..%2F..%2Fevil.zip", "../../evil.zip", false},
      {"http://h/x/a%00b.zip", std::string("a\0b.zip", 7), false},
      {"http://h/x/bad%zz.zip", "bad%zz.zip", true},
      // The agent's own files in the folder, in any letter case.
      {"http://h/x/info", "info", false},
      {"http://h/x/INFO?v=2", "INFO", false},
      {"http://h/x/.download-abc", ".download-abc", false},
      {"http://h/x/.Download-abc", ".Download-abc", false},
      {"http://h/x/information.zip", "information.zip", true},
      // Longer than a file name can be.
      {"http://h/x/" + longest, longest, true},
      {"http://h/x/" + longest + "b", longest + "b", false},
      {"agent.zip", "agent.zip", true},
      {"", "agent_1.tar.gz", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractNameFromUrl(c.url, "agent_1.tar.gz"), c.name) << c.url;
    EXPECT_EQ(IsSafePackageName(c.name), c.safe) << c.url;
  }
}

// Names that Linux holds but Windows cannot (reserved characters, device names, a trailing dot or
// space) are refused on Windows as unsafe names, before anything is fetched.
TEST(Download, NamesTheSystemCannotHoldAreRefused) {
  const bool windows = platform::OsName() == "windows";
  const struct {
    std::string path;
    std::string name;
    bool linux_safe;
    bool windows_safe;
    std::string logged = {};  // the name as the log line writes it, when it differs
  } cases[] = {
      {"/pkg/agent%3F1.zip", "agent?1.zip", true, false},
      {"/pkg/c:agent.zip", "c:agent.zip", true, false},
      {"/pkg/agent*.zip", "agent*.zip", true, false},
      {"/pkg/a%22b%3Cc%3E%7C.zip", "a\"b<c>|.zip", true, false},
      {"/pkg/CON", "CON", true, false},
      {"/pkg/con.zip", "con.zip", true, false},
      {"/pkg/Lpt1.tar.gz", "Lpt1.tar.gz", true, false},
      {"/pkg/agent.zip.", "agent.zip.", true, false},
      {"/pkg/agent.zip%20", "agent.zip ", true, false},
      {"/pkg/a%01b.zip", "a\x01" "b.zip", true, false, "a\\x01b.zip"},
      {"/pkg/console.zip", "console.zip", true, true},
      {"/pkg/COM0.zip", "COM0.zip", true, true},
      {"/pkg/agent_%C3%BC.zip", "agent_\xC3\xBC.zip", true, true},
  };
  DownloadRig d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = d.Url(c.path);
    ASSERT_EQ(extractNameFromUrl(url, ""), c.name);
    const bool safe = windows ? c.windows_safe : c.linux_safe;
    EXPECT_EQ(IsSafePackageName(c.name), safe);
    if (safe) continue;
    d.logs.Clear();
    EXPECT_FALSE(d.downloader.Download(url, "3.0.0", kDigest).has_value());
    EXPECT_TRUE(d.logs.Contains(spdlog::level::err, "Write new package to local failed, err: invalid package name [" +
                                                        (c.logged.empty() ? c.name : c.logged) +
                                                        "] in download url."))
        << d.logs.Dump();
  }
  EXPECT_TRUE(d.rig.endpoint.Requests().empty()) << "nothing is fetched for a refused name";
}

// An offer at a URL with a query lands once, under the name its path gives, and is not fetched
// again.
TEST(Download, UrlWithAQueryLandsOnceUnderItsPathsName) {
  DownloadRig d;
  d.rig.endpoint.SetReply("/pkg/agent_2.1.0.zip", Reply{.status = 200, .body = kBody});
  const std::string url = d.Url("/pkg/agent_2.1.0.zip?token=abc&expires=1");
  for (int offer = 0; offer < 3; ++offer) {
    ASSERT_TRUE(d.downloader.Download(url, "2.1.0", kDigest).has_value()) << d.logs.Dump();
  }
  EXPECT_EQ(d.rig.endpoint.CountTo("/pkg/agent_2.1.0.zip"), 1u);
  EXPECT_EQ(Tree(d.tmp), (std::set<std::string>{"agent_2.1.0.zip", "info"}));
  EXPECT_NE(ReadFile(d.tmp / "info").find(R"("file":)" + Recorded(d.tmp, "agent_2.1.0.zip")), std::string::npos);
}

// An offered name that is one of the agent's own files in .tmp is refused before anything is
// fetched; the record and the package it names stay as they were.
TEST(Download, NamesOfTheAgentsOwnFilesAreRefused) {
  DownloadRig d;
  d.rig.endpoint.SetReply("/pkg/agent_2.0.0.zip", Reply{.status = 200, .body = kBody});
  ASSERT_TRUE(d.downloader.Download(d.Url("/pkg/agent_2.0.0.zip"), "2.0.0", kDigest).has_value());
  const std::string record = ReadFile(d.tmp / "info");
  for (const char* path : {"/pkg/info", "/pkg/Info?x=1", "/pkg/.download-XXXXXX", "/pkg/.DOWNLOAD-1"}) {
    SCOPED_TRACE(path);
    d.logs.Clear();
    d.rig.endpoint.SetReply(std::string(path).substr(0, std::string(path).find('?')), Reply{.status = 200, .body = kBody});
    auto done = d.downloader.Download(d.Url(path), "3.0.0", kDigest);
    ASSERT_FALSE(done.has_value());
    const std::string name = extractNameFromUrl(path, "");
    EXPECT_TRUE(d.logs.Contains(spdlog::level::err, "Write new package to local failed, err: invalid package name [" +
                                                        name + "] in download url."))
        << d.logs.Dump();
    EXPECT_EQ(ReadFile(d.tmp / "info"), record);
    EXPECT_EQ(ReadFile(d.tmp / "agent_2.0.0.zip"), kBody);
    EXPECT_EQ(Tree(d.tmp), (std::set<std::string>{"agent_2.0.0.zip", "info"}));
  }
  EXPECT_EQ(d.rig.endpoint.Requests().size(), 1u);
}

// A package recorded as downloaded is read again once by each agent process: one that a power
// cut left empty or short, or that changed since, is fetched again; one that is gone still
// counts as downloaded, since whatever installs packages may move it away.
TEST(Download, RecordedPackageThatNoLongerMatchesIsFetchedAgain) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    bool fetched_again;
  } cases[] = {
      {"left empty", [](const fs::path& p) { std::ofstream(p, std::ios::trunc); }, true},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 10); }, true},
      {"other bytes of the same size",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(43, 'x'); }, true},
      {"gone", [](const fs::path& p) { fs::remove(p); }, false},
      {"intact", [](const fs::path&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadRig d;
    d.rig.endpoint.SetReply("/pkg/agent_2.0.0.zip", Reply{.status = 200, .body = kBody});
    const std::string url = d.Url("/pkg/agent_2.0.0.zip");
    ASSERT_TRUE(d.downloader.Download(url, "2.0.0", kDigestUpper).has_value()) << d.logs.Dump();
    const fs::path package = d.tmp / "agent_2.0.0.zip";
    // As the agent names it: its folder, a slash and the name.
    const std::string recorded = d.tmp.string() + "/agent_2.0.0.zip";
    c.damage(package);
    d.logs.Clear();

    // The next agent process, with the same .tmp.
    Downloader next(*d.rig.transport, d.rig.files, d.tmp.string());
    ASSERT_TRUE(next.Download(url, "2.0.0", kDigestUpper).has_value()) << d.logs.Dump();
    EXPECT_EQ(d.rig.endpoint.CountTo("/pkg/agent_2.0.0.zip"), c.fetched_again ? 2u : 1u) << d.logs.Dump();
    EXPECT_EQ(d.logs.Contains(spdlog::level::warn, "Recorded package " + recorded + " does not match the info file ("),
              c.fetched_again)
        << d.logs.Dump();
    if (c.fetched_again) {
      EXPECT_EQ(ReadFile(package), kBody);
      EXPECT_TRUE(d.logs.Contains(spdlog::level::info, "Download new package success."));
    } else {
      EXPECT_TRUE(d.logs.Contains(spdlog::level::info, "Already download the new package."));
    }
    // Read once per process: the same offer again only reads the record.
    d.logs.Clear();
    ASSERT_TRUE(next.Download(url, "2.0.0", kDigestUpper).has_value());
    EXPECT_TRUE(d.logs.Contains(spdlog::level::info, "Already download the new package.")) << d.logs.Dump();
    EXPECT_EQ(d.rig.endpoint.CountTo("/pkg/agent_2.0.0.zip"), c.fetched_again ? 2u : 1u);
  }
}

}  // namespace
}  // namespace agent::core::upgrade
