#include "core/http/verify.h"

#include <gtest/gtest.h>

#include "core/http/request.h"
#include "core/http/signer.h"

namespace agent::core::http {
namespace {

TEST(Verify, AuthorizationValuesAreTakenApart) {
  const struct {
    const char* value;
    const char* error;  // empty: parses
    const char* access;
  } cases[] = {
      {"SDK-HMAC-SHA256 Credential=AK/20260101/r1/VYN/sdk_request, SignedHeaders=host;x-sdk-date, Signature=ab", "",
       "AK"},
      {"SDK-HMAC-SHA256 Credential=A/K/20260101/r1/HB/sdk_request, SignedHeaders=host, Signature=ab", "", "A/K"},
      {"AWS4-HMAC-SHA256 Credential=AK/20260101/r1/VYN/sdk_request, SignedHeaders=host, Signature=ab",
       "unknown algorithm", ""},
      {"SDK-HMAC-SHA256 Credential=AK/20260101/r1/VYN/sdk_request, Signature=ab", "malformed Authorization header", ""},
      {"SDK-HMAC-SHA256 Credential=AK/20260101/VYN/sdk_request, SignedHeaders=host, Signature=ab",
       "malformed credential scope", ""},
  };
  for (const auto& c : cases) {
    const auto parts = ParseAuthorization(c.value);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(parts.has_value()) << c.value << ": " << parts.error();
      EXPECT_EQ(parts->access, c.access);
      EXPECT_EQ(parts->region, "r1");
    } else {
      ASSERT_FALSE(parts.has_value()) << c.value;
      EXPECT_EQ(parts.error(), c.error);
    }
  }
}

TEST(Verify, ARequestSignedByTheSignerVerifiesAndATamperedOneDoesNot) {
  Request req{.method = "POST", .url = "http://127.0.0.1:8080/V1.0/p/agent-status", .headers = {}, .body = "{\"a\":1}"};
  req.headers.Set("X-Sdk-Date", "20260101T000000Z");
  req.headers.Set("X-Project-Id", "");  // arrives as a dropped header line
  Signer signer{.AccessKey = "AK", .SecretKey = "SK", .AKSKToken = "", .Region = "r1", .Service = "HB", .reqTime = {}};
  const auto auth = signer.GetAuthorization(&req);
  ASSERT_TRUE(auth.has_value());
  const auto parts = ParseAuthorization(*auth);
  ASSERT_TRUE(parts.has_value());

  const auto values = [](const std::string& name) -> std::vector<std::string> {
    if (name == "x-sdk-date") return {"20260101T000000Z"};
    return {};
  };
  const struct {
    const char* body;
    const char* secret;
    bool valid;
  } cases[] = {{"{\"a\":1}", "SK", true}, {"{\"a\":2}", "SK", false}, {"{\"a\":1}", "other", false}};
  for (const auto& c : cases) {
    const ReceivedRequest received{.method = "POST",
                                   .host = "127.0.0.1:8080",
                                   .target = "/V1.0/p/agent-status",
                                   .body = c.body,
                                   .header_values = values};
    const auto verified = VerifyAuthorization(*auth, *parts, c.secret, received);
    EXPECT_EQ(verified.has_value(), c.valid) << c.body << " " << c.secret;
    if (!c.valid && !verified) {
      EXPECT_EQ(verified.error(), "signature mismatch");
    }
  }
}

}  // namespace
}  // namespace agent::core::http
