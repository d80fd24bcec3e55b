#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/http/transport.h"
#include "support/fake_endpoint.h"

namespace agent::testing {

// A fresh directory under the system's temporary directory, removed afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("agent_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string Path() const { return path_.string(); }
  std::filesystem::path Fs() const { return path_; }
  // Written beside and renamed, so a reader never sees half a file.
  void Write(const std::string& name, const std::string& content) const {
    const auto tmp = path_ / (name + ".part");
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::rename(tmp, path_ / name);
  }

 private:
  std::filesystem::path path_;
};

inline constexpr const char* kInstanceId = "i-hb-0001";
inline constexpr const char* kProjectId = "proj-hb";
inline constexpr const char* kAccess = "HBACCESSKEY";
inline constexpr const char* kSecret = "hb-secret-key";

inline std::string GeneralConf(const std::string& project_id) {
  // No metadata step is wired here; the address is on loopback all the same.
  return std::string("{\"InstanceId\":\"") + kInstanceId + "\",\"ProjectId\":\"" + project_id +
         "\",\"MetadataEndpoint\":\"http://127.0.0.1:1\"}";
}

// conf.json in a scratch directory, temporary credentials that the fake endpoint knows, and the
// real signed transport towards the fake endpoint.
struct EndpointRig {
  EndpointRig() : dir("hb") {
    dir.Write("conf.json", GeneralConf(kProjectId));
    credentials.SetApi({.access = kAccess, .secret = kSecret, .securitytoken = "hb-token", .expires_at = ""});
    endpoint.AddCredential(kAccess, kSecret);
    store = std::make_unique<core::config::ConfigStore>(
        dir.Path(), credentials,
        runtime::ConfigTimings{.init_retry = std::chrono::milliseconds(10),
                               .reload_retry = std::chrono::milliseconds(10)});
    store->InitConfig();
    transport = std::make_unique<core::http::Transport>(
        *store, credentials,
        runtime::HttpTimings{.connect_timeout = std::chrono::seconds(5), .total_timeout = std::chrono::seconds(10)});
  }

  ScratchDir dir;
  FakeEndpoint endpoint;
  core::config::CredentialState credentials;
  std::unique_ptr<core::config::ConfigStore> store;
  std::unique_ptr<core::http::Transport> transport;
};

}  // namespace agent::testing
