#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/http/transport.h"
#include "runtime/clock.h"
#include "runtime/threads.h"
#include "support/fake_endpoint.h"
#include "support/temp_dir.h"

namespace agent::testing {

inline constexpr const char* kInstanceId = "i-0123456789";
inline constexpr const char* kProjectId = "proj-42";
inline constexpr const char* kAccess = "TESTACCESSKEY";
inline constexpr const char* kSecret = "test-secret-key";

// The general configuration with `extra_fields` (comma-separated JSON members) added. No
// metadata step is wired in the rig; the address is on loopback all the same.
inline std::string GeneralConf(const std::string& project_id = kProjectId, const std::string& extra_fields = "") {
  return std::string("{\"InstanceId\":\"") + kInstanceId + "\",\"ProjectId\":\"" + project_id +
         "\",\"MetadataEndpoint\":\"http://127.0.0.1:1\"" + (extra_fields.empty() ? "" : "," + extra_fields) + "}";
}

struct EndpointRigOptions {
  std::string extra_fields;            // more members of conf.json
  std::optional<Reply> default_reply;  // what the fake endpoint answers on paths without replies
};

// The monitoring endpoint accepts what is posted to it with 201.
inline EndpointRigOptions MonitoringEndpoint(const std::string& extra_fields = "") {
  return {.extra_fields = extra_fields, .default_reply = Reply{.status = 201}};
}

// conf.json in a temporary directory, temporary credentials that the fake endpoint knows, and the
// real signed transport towards the fake endpoint.
struct EndpointRig {
  explicit EndpointRig(const EndpointRigOptions& options = {}) {
    dir.Write("conf.json", GeneralConf(kProjectId, options.extra_fields));
    credentials.SetApi({.access = kAccess, .secret = kSecret, .securitytoken = "token", .expires_at = ""});
    endpoint.AddCredential(kAccess, kSecret);
    if (options.default_reply) endpoint.SetDefaultReply(*options.default_reply);
    store = std::make_unique<core::config::ConfigStore>(
        dir.Path(), credentials, clock, files,
        runtime::ConfigTimings{.init_retry = std::chrono::milliseconds(10),
                               .reload_retry = std::chrono::milliseconds(10)});
    store->InitConfig();
    transport = std::make_unique<core::http::Transport>(
        *store, credentials, clock,
        runtime::HttpTimings{.connect_timeout = std::chrono::seconds(5), .total_timeout = std::chrono::seconds(10)});
  }

  // What the code under test sends through.
  core::http::HttpTransport& Http() { return *transport; }

  // The monitoring URL of `path` on the fake endpoint, as BuildURL makes it, and its path alone.
  std::string Url(const std::string& path) const { return endpoint.BaseUrl() + Path(path); }
  std::string Path(const std::string& path) const { return std::string("/V1.0/") + kProjectId + path; }

  runtime::SystemClock clock;
  runtime::SystemThreads threads;
  runtime::SystemFiles files;
  TempDir dir{"rig"};
  FakeEndpoint endpoint;
  core::config::CredentialState credentials;
  std::unique_ptr<core::config::ConfigStore> store;
  std::unique_ptr<core::http::Transport> transport;
};

}  // namespace agent::testing
