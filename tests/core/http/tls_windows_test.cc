// The Windows transport (libcurl over the system's TLS) against a TLS server on loopback whose
// certificate is self-signed. The server runs beside Wine (scripts/test-windows.sh starts it and
// names its port in AGENT_TEST_TLS_PORT), since the system's TLS has no server side to start here.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/http/transport.h"
#include "platform/environment.h"
#include "support/temp_dir.h"

namespace agent::core::http {
namespace {

using namespace std::chrono_literals;

TEST(WindowsTransport, RefusesASelfSignedCertificate) {
  const auto port = platform::GetEnv("AGENT_TEST_TLS_PORT");
  if (!port) GTEST_SKIP() << "no TLS server: run through scripts/test-windows.sh";
  agent::testing::TempDir dir("tls");
  dir.Write("conf.json", R"({"MetadataEndpoint":"http://127.0.0.1:1"})");
  config::CredentialState credentials;
  runtime::SystemClock clock;
  runtime::SystemFiles files;
  config::ConfigStore store(dir.Path(), credentials, clock, files,
                            runtime::ConfigTimings{.init_retry = 10ms, .reload_retry = 10ms});
  Transport transport(store, credentials, clock, runtime::HttpTimings{.connect_timeout = 30s, .total_timeout = 60s});

  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto body = transport.HTTPGet("https://" + std::string(host) + ":" + *port + "/tls");
    ASSERT_FALSE(body) << "accepted: " << *body;
    EXPECT_NE(body.error().find("certificate"), std::string::npos) << body.error();
  }
}

}  // namespace
}  // namespace agent::core::http
