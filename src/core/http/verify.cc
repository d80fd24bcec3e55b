#include "core/http/verify.h"

#include <set>

#include "core/http/request.h"
#include "core/http/signer.h"

namespace agent::core::http {
namespace {

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    out.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

}  // namespace

std::expected<AuthorizationParts, std::string> ParseAuthorization(std::string_view authorization) {
  const std::string prefix = std::string(kSignAlgorithm) + " Credential=";
  if (!authorization.starts_with(prefix)) return std::unexpected("unknown algorithm");
  const std::string_view rest = authorization.substr(prefix.size());
  constexpr std::string_view kSigned = ", SignedHeaders=";
  const auto signed_pos = rest.find(kSigned);
  const auto sig_pos = rest.find(", Signature=");
  if (signed_pos == std::string_view::npos || sig_pos == std::string_view::npos || sig_pos < signed_pos) {
    return std::unexpected("malformed Authorization header");
  }
  const std::vector<std::string> scope = Split(rest.substr(0, signed_pos), '/');
  if (scope.size() < 5 || scope.back() != kScopeTerminator) return std::unexpected("malformed credential scope");

  AuthorizationParts parts;
  parts.service = scope[scope.size() - 2];
  parts.region = scope[scope.size() - 3];
  for (std::size_t i = 0; i + 4 < scope.size(); ++i) parts.access += (i > 0 ? "/" : "") + scope[i];
  const std::size_t list_start = signed_pos + kSigned.size();
  parts.signed_headers = Split(rest.substr(list_start, sig_pos - list_start), ';');
  return parts;
}

std::expected<void, std::string> VerifyAuthorization(std::string_view authorization, const AuthorizationParts& parts,
                                                     const std::string& secret, const ReceivedRequest& req) {
  Request rebuilt;
  rebuilt.method = std::string(req.method);
  rebuilt.url = "http://" + std::string(req.host) + std::string(req.target);
  if (!req.body.empty()) rebuilt.body = std::string(req.body);
  std::set<std::string> seen;
  for (const std::string& name : parts.signed_headers) {
    if (name == "host" || !seen.insert(name).second) continue;
    auto values = req.header_values ? req.header_values(name) : std::vector<std::string>{};
    if (values.empty()) values.emplace_back();
    for (auto& value : values) rebuilt.headers.Add(name, std::move(value));
  }
  Signer signer{.AccessKey = parts.access, .SecretKey = secret, .AKSKToken = "", .Region = parts.region,
                .Service = parts.service, .reqTime = {}};
  auto expected = signer.GetAuthorization(&rebuilt);
  if (!expected) return std::unexpected(expected.error());
  if (*expected != authorization) return std::unexpected("signature mismatch");
  return {};
}

}  // namespace agent::core::http
