#include "core/http/signer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "core/http/url.h"
#include "core/util/digests.h"

namespace agent::core::http {
namespace {

using namespace std::chrono;
using util::HexEncode;
using util::Md5Hex;
using util::Md5Stream;

// Writes a decoded path into a URL: the bytes a URL cannot carry literally are escaped, so
// parsing the URL gives the same decoded path back.
std::string PathForUrl(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '%' || c == '?' || c == '#') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

TEST(SigningVectors, EveryCaseMatchesCanonicalRequestStringToSignAndAuthorization) {
  std::ifstream file(std::string(AGENT_SOURCE_DIR) + "/tests/core/http/data/signing.json");
  ASSERT_TRUE(file.good());
  const auto doc = nlohmann::json::parse(file);
  ASSERT_EQ(doc.at("key_prefix").get<std::string>(), kKeyPrefix);
  ASSERT_FALSE(doc.at("cases").empty());

  for (const auto& c : doc.at("cases")) {
    const std::string name = c.at("name");
    SCOPED_TRACE(name);
    Request req;
    req.method = c.at("method");
    req.url = "http://" + c.at("host").get<std::string>() + PathForUrl(c.at("path"));
    const std::string query = c.at("query");
    if (!query.empty()) req.url += "?" + query;
    for (const auto& [header, values] : c.at("headers").items()) {
      for (const auto& v : values) req.headers.Add(header, v.get<std::string>());
    }
    const std::string body = c.at("body");
    if (!body.empty()) req.body = body;

    auto url = ParseUrl(req.url);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->path, c.at("path").get<std::string>());

    auto canonical = CanonicalRequest(req, signedHeaders(req.headers));
    ASSERT_TRUE(canonical.has_value()) << canonical.error();
    EXPECT_EQ(*canonical, c.at("canonical_request").get<std::string>());

    auto t = getReqTime(req);
    ASSERT_TRUE(t.has_value()) << t.error();
    auto to_sign = stringToSign(*canonical, *t, credentialScope(*t, c.at("region").get<std::string>(), c.at("service").get<std::string>()));
    ASSERT_TRUE(to_sign.has_value());
    EXPECT_EQ(*to_sign, c.at("string_to_sign").get<std::string>());

    Signer signer{.AccessKey = c.at("access"),
                  .SecretKey = c.at("secret"),
                  .AKSKToken = "",
                  .Region = c.at("region"),
                  .Service = c.at("service")};
    auto auth = signer.GetAuthorization(&req);
    ASSERT_TRUE(auth.has_value()) << auth.error();
    EXPECT_EQ(*auth, c.at("authorization").get<std::string>());
    EXPECT_EQ(signer.reqTime, *t);
    // Signing reads the request without changing it, so a second signature is identical.
    EXPECT_EQ(signer.GetAuthorization(&req).value_or(""), *auth);
  }
}

TEST(Signing, CanonicalUriCases) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/V1.0/p/metric-data", "/V1.0/p/metric-data/"},
      {"/V1.0/abc/agent-status", "/V1.0/abc/agent-status/"},
      {"", "/"},
      {"/", "/"},
      {"/a b", "/a%20b/"},
      {"/x+y", "/x%2By/"},
      {"/a//b/", "/a/b/"},
      {"/./a/./b", "/a/b/"},
      {"/../a", "/a/"},
      {"/a/b/../../..", "/"},
      {"/a/b/../c", "/a/c/"},
      {"/~u/A-Z_0.9", "/~u/A-Z_0.9/"},
      {"/caf\xC3\xA9", "/caf%C3%A9/"},
      {"/a:b@c", "/a%3Ab%40c/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalURI(c.path), c.want) << c.path;
  }
}

TEST(Signing, CanonicalQueryStringCases) {
  const struct {
    const char* query;
    const char* want;
  } cases[] = {
      {"", ""},
      {"k=&a=1", "a=1&k="},
      {"b=2&a=1&a=0", "a=0&a=1&b=2"},
      {"k", "k="},
      {"a=x+y", "a=x%20y"},
      {"a=x%2By", "a=x%2By"},
      {"a=%E4%BD%A0", "a=%E4%BD%A0"},
      {"a=1&&b=2", "a=1&b=2"},
      {"a=%zz&b=1", "b=1"},
      {"a=1;b=2&c=3", "c=3"},
      {"a/b=c/d", "a%2Fb=c%2Fd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalQueryString(c.query), c.want) << c.query;
  }
}

TEST(Signing, TrimStringCases) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"  a  ", "a"},
      {"a  b", "a b"},
      {"a     b   c", "a b c"},
      {"\"a  b\"", "\"a  b\""},
      {"\"a  b\"  c", "\"a  b\" c"},
      {"a\t\tb", "a\t\tb"},
      {"\t a \n", "a"},
      {"", ""},
      {"\xC2\xA0x\xC2\xA0", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimString(c.value), c.want) << c.value;
  }
}

TEST(Signing, HeaderNamesAreCanonicalAndSignedInLowerCase) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"x-sdk-date", "X-Sdk-Date"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-project-id", "X-Project-Id"},
      {"authorization", "Authorization"},
      {"bad name", "bad name"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.name), c.want);

  Headers headers;
  headers.Set("content-type", "application/json; charset=UTF-8");
  headers.Set("x-sdk-date", "20260101T000000Z");
  headers.Set("X-Project-Id", "p");
  EXPECT_EQ(signedHeaders(headers), "content-type;host;x-project-id;x-sdk-date");
  EXPECT_EQ(headers.Get("X-SDK-DATE"), "20260101T000000Z");

  headers.Add("x-multi", "b");
  headers.Add("X-Multi", "a  a");
  EXPECT_EQ(canonicalHeaders(headers, "Example.COM:80"),
            "content-type:application/json; charset=UTF-8\n"
            "host:Example.COM:80\n"
            "x-multi:a a,b\n"
            "x-project-id:p\n"
            "x-sdk-date:20260101T000000Z\n");
}

TEST(Signing, RequestTimeFormsAndErrors) {
  auto t = ParseDateTime("20240229T235958Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatDateTime(*t), "20240229T235958Z");
  EXPECT_EQ(FormatDate(*t), "20240229");
  EXPECT_EQ(FormatDateTime(sys_seconds{seconds{0}}), "19700101T000000Z");

  for (const char* bad : {"20230229T000000Z", "20261315T101010Z", "20261215T241010Z", "20261215T106010Z",
                          "20261215 101010Z", "20261215T101010", "2026-12-15T10:10:10Z", "20261215T101010Zx"}) {
    EXPECT_FALSE(ParseDateTime(bad).has_value()) << bad;
  }

  Signer signer{.AccessKey = "AK", .SecretKey = "SK", .AKSKToken = "", .Region = "r", .Service = "VYN"};
  EXPECT_EQ(signer.GetAuthorization(nullptr).error(), "Verify failed, req is nil");
  Request req{.method = "GET", .url = "http://127.0.0.1/x", .headers = {}, .body = std::nullopt};
  EXPECT_EQ(signer.GetAuthorization(&req).error(), "No x-sdk-date in request.");
  req.headers.Set("X-Sdk-Date", "");
  EXPECT_EQ(signer.GetAuthorization(&req).error(), "No x-sdk-date in request.");
  req.headers.Set("X-Sdk-Date", "2026-01-01");
  auto bad = signer.GetAuthorization(&req);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("2026-01-01"), std::string::npos);
  req.headers.Set("x-sdk-date", "20260101T000000Z");
  EXPECT_TRUE(signer.GetAuthorization(&req).has_value());
}

TEST(Signing, KeyDerivationAndPrimitives) {
  // RFC 4231 test case 2.
  auto mac = hmacsha256("Jefe", "what do ya want for nothing?");
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(HexEncode(*mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hexEncodeSHA256Hash("").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  Md5Stream pieces;
  for (const char* piece : {"a", "", "bc"}) pieces.Update(piece);
  EXPECT_EQ(pieces.HexDigest(), Md5Hex("abc"));

  const auto t = ParseDateTime("20261215T101010Z").value();
  std::string key = "SDK" + std::string("secret");
  for (const char* m : {"20261215", "reg", "HB", "sdk_request"}) key = hmacsha256(key, m).value();
  EXPECT_EQ(generateSigningKey("secret", "reg", "HB", t).value(), key);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(credentialScope(t, "reg", "HB"), "20261215/reg/HB/sdk_request");
  EXPECT_EQ(AuthHeaderValue("sig", "AK", "scope", "a;b"),
            "SDK-HMAC-SHA256 Credential=AK/scope, SignedHeaders=a;b, Signature=sig");
}

// Derived keys are kept between signatures; every change of secret, region, service or day
// must still give the signature a fresh derivation gives, also after switching back and forth.
TEST(Signing, SignaturesFollowEveryChangeOfSecretRegionServiceAndDay) {
  const struct {
    const char* secret;
    const char* region;
    const char* service;
    const char* date;
  } cases[] = {
      {"s1", "r1", "HB", "20261215T101010Z"}, {"s1", "r1", "HB", "20261215T235959Z"},
      {"s1", "r1", "HB", "20261216T000000Z"}, {"s2", "r1", "HB", "20261216T000000Z"},
      {"s2", "r2", "HB", "20261216T000000Z"}, {"s2", "r2", "VYN", "20261216T000000Z"},
      {"s1", "r1", "HB", "20261215T101010Z"}, {"s3", "r3", "A", "20261217T000000Z"},
      {"s4", "r3", "A", "20261217T000000Z"},  {"s5", "r3", "A", "20261217T000000Z"},
      {"s1", "r1", "HB", "20261215T101010Z"}, {"s2", "r2", "VYN", "20261216T000000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.secret) + " " + c.region + " " + c.service + " " + c.date);
    Request req{.method = "POST", .url = "http://127.0.0.1:1/V1.0/p/heartbeat", .headers = {}, .body = "{}"};
    req.headers.Add(kDateHeader, c.date);
    Signer signer{.AccessKey = "AK", .SecretKey = c.secret, .AKSKToken = "", .Region = c.region, .Service = c.service};
    const auto t = ParseDateTime(c.date).value();
    const std::string headers = signedHeaders(req.headers);
    const std::string scope = credentialScope(t, c.region, c.service);
    const auto to_sign = stringToSign(CanonicalRequest(req, headers).value(), t, scope).value();
    const auto fresh = signStringToSign(to_sign, generateSigningKey(c.secret, c.region, c.service, t).value()).value();
    EXPECT_EQ(signer.GetAuthorization(&req).value_or(""), AuthHeaderValue(fresh, "AK", scope, headers));
  }
}

TEST(Signing, UrlParsing) {
  auto url = ParseUrl("HTTPS://user:pw@127.0.0.1:8443/V1.0/a%20b/c?x=1&y#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "127.0.0.1:8443");
  EXPECT_EQ(url->path, "/V1.0/a b/c");
  EXPECT_EQ(url->raw_query, "x=1&y");

  for (const char* bad : {"", "127.0.0.1/x", "http:/x", "http://", "http://h/%zz", "http://h/\x01", "1http://h/"}) {
    EXPECT_FALSE(ParseUrl(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace agent::core::http
