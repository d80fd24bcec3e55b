#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/http/transport.h"
#include "core/http/url.h"
#include "support/fake_endpoint.h"
#include "vyn/config/temp_dir.h"

namespace agent::vyn::testing {

inline constexpr const char* kInstanceId = "i-0123456789";
inline constexpr const char* kProjectId = "proj-42";
inline constexpr const char* kAccess = "TESTACCESSKEY";
inline constexpr const char* kSecret = "test-secret-key";

// Signs with the real transport's header step and sends with a plain loopback client.
//
// Stand-in for core::http::Transport in these tests until its POST body lifetime is fixed: Perform
// binds `req.body ? *req.body : std::string()` (a temporary copy) to a reference inside an inner
// block and hands its buffer to libcurl, which reads it after the copy is gone.
class SigningLoopbackTransport final : public core::http::HttpTransport {
 public:
  explicit SigningLoopbackTransport(core::http::Transport& signer) : signer_(signer) {}

  using HttpTransport::HTTPGet;
  std::expected<std::string, std::string> HTTPGet(const std::string&, std::size_t) override {
    return std::unexpected(std::string("not used"));
  }

  std::expected<core::http::Response, std::string> HTTPSend(core::http::Request req,
                                                           std::string_view service) override {
    auto url = core::http::ParseUrl(req.url);
    if (!url) return std::unexpected(url.error());
    (void)signer_.generateAuthHeader(req, service);
    httplib::Headers headers;
    for (const auto& [name, values] : req.headers) {
      if (name == "Content-Type") continue;
      for (const auto& v : values) headers.emplace(name, v);
    }
    httplib::Client client("http://" + url->host);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    const std::string target = url->path + (url->raw_query.empty() ? "" : "?" + url->raw_query);
    auto res = client.Post(target, headers, req.body.value_or(""), req.headers.Get("Content-Type"));
    if (!res) return std::unexpected("Post \"" + req.url + "\": " + httplib::to_string(res.error()));
    core::http::Response out;
    out.status = res->status;
    out.body = res->body;
    return out;
  }

 private:
  core::http::Transport& signer_;
};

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
    sender = std::make_unique<SigningLoopbackTransport>(*transport);
  }

  // What the code under test posts through.
  core::http::HttpTransport& Http() { return *sender; }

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
  std::unique_ptr<SigningLoopbackTransport> sender;
};

}  // namespace agent::vyn::testing
