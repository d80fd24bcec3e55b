#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "core/http/request.h"

namespace agent::core::config {
struct GeneralConfig;
}

namespace agent::core::http {

inline constexpr std::string_view kSignAlgorithm = "SDK-HMAC-SHA256";
inline constexpr std::string_view kScopeTerminator = "sdk_request";
inline constexpr std::string_view kDateHeader = "x-sdk-date";
// Placed in front of the secret key before the key derivation; the endpoint uses the same.
inline constexpr std::string_view kKeyPrefix = "SDK";

using ReqTime = std::chrono::sys_seconds;

// Signs one request. Signing is a pure function of the request (its X-Sdk-Date header gives
// the time) and of the fields below, so the same request signed twice gives the same value.
struct Signer {
  std::string AccessKey;
  std::string SecretKey;
  std::string AKSKToken;
  std::string Region;
  std::string Service;
  ReqTime reqTime{};

  // The value of the "Authorization" header. Sets `reqTime`; leaves the request unchanged.
  std::expected<std::string, std::string> GetAuthorization(const Request* req);
};

// A signer for `serviceName` with the credentials and region of one configuration snapshot,
// so the access key, secret key and token always come from the same credential source.
Signer NewSigner(std::string_view serviceName, const config::GeneralConfig& config);

// Time forms, always UTC: YYYYMMDD and YYYYMMDDTHHMMSSZ.
std::string FormatDate(ReqTime t);
std::string FormatDateTime(ReqTime t);
std::expected<ReqTime, std::string> ParseDateTime(std::string_view text);

// The steps of the signature, each a pure function of its arguments.
// The lower-case step names below are kept as the design documents name them.
std::expected<ReqTime, std::string> getReqTime(const Request& req);
std::expected<std::string, std::string> CanonicalRequest(const Request& req, std::string_view signed_headers);
std::string requestPayload(const Request& req);
std::expected<std::string, std::string> hexEncodeSHA256Hash(std::string_view data);
std::string canonicalURI(std::string_view decoded_path);
std::string canonicalQueryString(std::string_view raw_query);
std::string canonicalHeaders(const Headers& headers, std::string_view host);
std::string trimString(std::string_view value);
std::string signedHeaders(const Headers& headers);
std::string credentialScope(ReqTime t, std::string_view region, std::string_view service);
std::expected<std::string, std::string> stringToSign(std::string_view canonical_request, ReqTime t,
                                                     std::string_view credential_scope);
std::expected<std::string, std::string> generateSigningKey(std::string_view secret_key, std::string_view region,
                                                           std::string_view service, ReqTime t);
std::expected<std::string, std::string> signStringToSign(std::string_view string_to_sign,
                                                         std::string_view signing_key);
std::expected<std::string, std::string> hmacsha256(std::string_view key, std::string_view data);
std::string AuthHeaderValue(std::string_view signature, std::string_view access_key,
                            std::string_view credential_scope, std::string_view signed_headers);

}  // namespace agent::core::http
