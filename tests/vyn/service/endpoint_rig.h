#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/http/transport.h"
#include "support/fake_endpoint.h"
#include "vyn/config/temp_dir.h"

namespace agent::vyn::testing {

inline constexpr const char* kInstanceId = "i-0123456789";
inline constexpr const char* kProjectId = "proj-42";
inline constexpr const char* kAccess = "TESTACCESSKEY";
inline constexpr const char* kSecret = "test-secret-key";

// The general configuration (every address on loopback), temporary credentials that the fake
// endpoint knows, and the real signed transport towards the fake endpoint.
struct EndpointRig {
  explicit EndpointRig(const std::string& extra_fields = "") {
    dir.Write("conf.json", std::string("{\"InstanceId\":\"") + kInstanceId + "\",\"ProjectId\":\"" + kProjectId +
                               "\",\"MetadataEndpoint\":\"http://127.0.0.1:1\"" +
                               (extra_fields.empty() ? "" : "," + extra_fields) + "}");
    credentials.SetApi({.access = kAccess, .secret = kSecret, .securitytoken = "token", .expires_at = ""});
    endpoint.AddCredential(kAccess, kSecret);
    endpoint.SetDefaultReply({.status = 201, .body = "{}"});
    store = std::make_unique<core::config::ConfigStore>(
        dir.Path(), credentials,
        runtime::ConfigTimings{.init_retry = std::chrono::milliseconds(10),
                               .reload_retry = std::chrono::milliseconds(10)});
    store->InitConfig();
    transport = std::make_unique<core::http::Transport>(
        *store, credentials,
        runtime::HttpTimings{.connect_timeout = std::chrono::seconds(5), .total_timeout = std::chrono::seconds(10)});
  }

  // What the code under test posts through.
  core::http::HttpTransport& Http() { return *transport; }

  // The monitoring URL of `path`, as BuildURL makes it.
  std::string Url(const std::string& path) const {
    return endpoint.BaseUrl() + "/V1.0/" + kProjectId + path;
  }
  std::string Path(const std::string& path) const { return std::string("/V1.0/") + kProjectId + path; }

  TempDir dir;
  agent::testing::FakeEndpoint endpoint;
  core::config::CredentialState credentials;
  std::unique_ptr<core::config::ConfigStore> store;
  std::unique_ptr<core::http::Transport> transport;
};

}  // namespace agent::vyn::testing
