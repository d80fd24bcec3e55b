#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::core::http {

// What an Authorization value names:
//   SDK-HMAC-SHA256 Credential=<access>/<date>/<region>/<service>/sdk_request,
//   SignedHeaders=<a;b;host>, Signature=<hex>
struct AuthorizationParts {
  std::string access;  // may itself hold a slash
  std::string region;
  std::string service;
  std::vector<std::string> signed_headers;  // lower-case names, as listed
};

std::expected<AuthorizationParts, std::string> ParseAuthorization(std::string_view authorization);

// A received request as a verifier sees it. `header_values(name)` gives every value of a header
// as received (names without regard to case).
struct ReceivedRequest {
  std::string_view method;
  std::string_view host;    // the Host header
  std::string_view target;  // path and query as sent
  std::string_view body;
  std::function<std::vector<std::string>(const std::string& name)> header_values;
};

// Signs the request again with `secret` over the headers that `parts` lists and compares the
// result with `authorization`: the check the endpoints make. A listed header that did not
// arrive counts as one empty value, since servers commonly drop header lines with an empty
// value.
std::expected<void, std::string> VerifyAuthorization(std::string_view authorization, const AuthorizationParts& parts,
                                                     const std::string& secret, const ReceivedRequest& req);

}  // namespace agent::core::http
