// The metadata service's documents: meta_data.json (the instance identity) and securitykey (the
// temporary credentials and their expiry). Each input is served as both documents to a fresh
// metadata step with a fixed clock, and read once more for the refresh check that follows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config/credentials.h"
#include "core/metadata/metadata.h"
#include "fuzz/support.h"
#include "tests/support/simulated_clock.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::InstallFormattingLoggers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace metadata = agent::core::metadata;
  const std::string document(agent::fuzz::Text(data, size));
  agent::core::config::CredentialState credentials;
  static agent::testing::SimulatedClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  metadata::Metadata step(
      credentials, [&document](const std::string&) -> std::expected<std::string, std::string> { return document; },
      clock);
  (void)step.getConfFromOpenstack("http://127.0.0.1:1");
  if (auto stored = step.getAKSKFromOpenStack("http://127.0.0.1:1"); stored && *stored) {
    (void)step.isNeedFreshAKSK(credentials.Api());
  }
  (void)metadata::ParseExpiry(document);
  agent::fuzz::ExpectDocumentRereadSame(document);
  return 0;
}
