#include "core/http/signer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "core/config/general_config.h"
#include "core/http/url.h"
#include "core/util/digests.h"

namespace agent::core::http {

using util::HexEncode;
using util::HmacSha256;
using util::Sha256;

namespace {

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Length of the white-space character (ASCII or Unicode, UTF-8 encoded) that starts at `pos`,
// or 0 when none does.
std::size_t SpaceAt(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned c0 = b(pos);
  if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
  if (c0 == 0xC2 && (b(pos + 1) == 0x85 || b(pos + 1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(pos + 1) == 0x9A && b(pos + 2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && b(pos + 1) == 0x80) {
    unsigned c2 = b(pos + 2);
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
  }
  if (c0 == 0xE2 && b(pos + 1) == 0x81 && b(pos + 2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(pos + 1) == 0x80 && b(pos + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t SpaceBefore(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t n = SpaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t n = SpaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

bool IsDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int ToInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::string FormatDate(ReqTime t) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string FormatDateTime(ReqTime t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::hh_mm_ss hms{t - day};
  return fmt::format("{}T{:02}{:02}{:02}Z", FormatDate(t), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::expected<ReqTime, std::string> ParseDateTime(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("parsing time \"{}\" as \"YYYYMMDDTHHMMSSZ\": {}", text, why));
  };
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z' || !IsDigits(text.substr(0, 8)) ||
      !IsDigits(text.substr(9, 6))) {
    return fail("not in the expected form");
  }
  std::chrono::year_month_day ymd{std::chrono::year{ToInt(text.substr(0, 4))},
                                  std::chrono::month{static_cast<unsigned>(ToInt(text.substr(4, 2)))},
                                  std::chrono::day{static_cast<unsigned>(ToInt(text.substr(6, 2)))}};
  if (!ymd.month().ok()) return fail("month out of range");
  if (!ymd.ok()) return fail("day out of range");
  int hour = ToInt(text.substr(9, 2));
  int minute = ToInt(text.substr(11, 2));
  int second = ToInt(text.substr(13, 2));
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  return std::chrono::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second};
}

std::expected<ReqTime, std::string> getReqTime(const Request& req) {
  std::string value = req.headers.Get(kDateHeader);
  if (value.empty()) return std::unexpected(std::string("No x-sdk-date in request."));
  return ParseDateTime(value);
}

std::string requestPayload(const Request& req) { return req.body.value_or(std::string()); }

std::expected<std::string, std::string> hexEncodeSHA256Hash(std::string_view data) {
  // Most requests of the assistant (pulls, metadata) have no body: the hash of nothing is known.
  static constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  if (data.empty()) return std::string(kEmptyHash);
  auto digest = Sha256(data);
  if (!digest) return std::unexpected(digest.error());
  return HexEncode(*digest);
}

std::string canonicalURI(std::string_view decoded_path) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= decoded_path.size()) {
    std::size_t slash = decoded_path.find('/', start);
    if (slash == std::string_view::npos) slash = decoded_path.size();
    std::string_view piece = decoded_path.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(PercentEncode(piece));
  }
  std::string out = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.back() != '/') out += '/';
  return out;
}

std::string canonicalQueryString(std::string_view raw_query) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < raw_query.size()) {
    std::size_t amp = raw_query.find('&', start);
    if (amp == std::string_view::npos) amp = raw_query.size();
    std::string_view pair = raw_query.substr(start, amp - start);
    start = amp + 1;
    // Empty pairs are skipped; pairs with a semicolon or a malformed escape are not parameters.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    std::string piece = PercentEncode(*key) + "=";
    if (!value->empty()) piece += PercentEncode(*value);
    pieces.push_back(std::move(piece));
  }
  std::sort(pieces.begin(), pieces.end());
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '&';
    out += pieces[i];
  }
  return out;
}

std::string trimString(std::string_view value) {
  std::string_view trimmed = TrimSpace(value);
  std::string out;
  out.reserve(trimmed.size());
  bool in_quotes = false;
  for (char c : trimmed) {
    if (c == '"') in_quotes = !in_quotes;
    if (c == ' ' && !in_quotes && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

std::string canonicalHeaders(const Headers& headers, std::string_view host) {
  std::vector<std::string> lines;
  lines.reserve(headers.All().size() + 1);
  std::size_t total = 0;
  for (const auto& [name, values] : headers) {
    std::string line = ToLowerAscii(name);
    line += ':';
    if (values.size() == 1) {
      line += trimString(values.front());
    } else {
      std::vector<std::string> sorted = values;
      std::sort(sorted.begin(), sorted.end());
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) line += ',';
        line += trimString(sorted[i]);
      }
    }
    total += line.size() + 1;
    lines.push_back(std::move(line));
  }
  std::string host_line = "host:";
  host_line += host;
  total += host_line.size() + 1;
  lines.push_back(std::move(host_line));
  std::sort(lines.begin(), lines.end());
  std::string out;
  out.reserve(total);
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string signedHeaders(const Headers& headers) {
  std::vector<std::string> names;
  for (const auto& [name, values] : headers) names.push_back(ToLowerAscii(name));
  names.emplace_back("host");
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ';';
    out += names[i];
  }
  return out;
}

namespace {

std::string Joined(std::initializer_list<std::string_view> parts, char separator) {
  std::size_t size = parts.size();
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out += separator;
    first = false;
    out += part;
  }
  return out;
}

std::string ScopeOf(std::string_view date, std::string_view region, std::string_view service) {
  return Joined({date, region, service, kScopeTerminator}, '/');
}

std::expected<std::string, std::string> StringToSignAt(std::string_view canonical_request, std::string_view date_time,
                                                       std::string_view credential_scope) {
  auto hash = hexEncodeSHA256Hash(canonical_request);
  if (!hash) return std::unexpected(hash.error());
  return Joined({kSignAlgorithm, date_time, credential_scope, *hash}, '\n');
}

}  // namespace

std::expected<std::string, std::string> CanonicalRequest(const Request& req, std::string_view signed_headers) {
  auto url = ParseUrl(req.url);
  if (!url) return std::unexpected(url.error());
  // The body as it is: reading it changes nothing, so no copy is taken.
  auto payload_hash = hexEncodeSHA256Hash(req.body ? std::string_view(*req.body) : std::string_view());
  if (!payload_hash) return std::unexpected(payload_hash.error());
  return Joined({req.method, canonicalURI(url->path), canonicalQueryString(url->raw_query),
                 canonicalHeaders(req.headers, url->host), signed_headers, *payload_hash},
                '\n');
}

std::string credentialScope(ReqTime t, std::string_view region, std::string_view service) {
  return ScopeOf(FormatDate(t), region, service);
}

std::expected<std::string, std::string> stringToSign(std::string_view canonical_request, ReqTime t,
                                                     std::string_view credential_scope) {
  return StringToSignAt(canonical_request, FormatDateTime(t), credential_scope);
}

std::expected<std::string, std::string> hmacsha256(std::string_view key, std::string_view data) {
  return HmacSha256(key, data);
}

std::expected<std::string, std::string> generateSigningKey(std::string_view secret_key, std::string_view region,
                                                           std::string_view service, ReqTime t) {
  std::string key = std::string(kKeyPrefix) + std::string(secret_key);
  const std::string date = FormatDate(t);
  for (std::string_view message : {std::string_view(date), region, service, kScopeTerminator}) {
    auto next = hmacsha256(key, message);
    if (!next) return std::unexpected(next.error());
    key = std::move(*next);
  }
  return key;
}

std::expected<std::string, std::string> signStringToSign(std::string_view string_to_sign,
                                                         std::string_view signing_key) {
  auto mac = hmacsha256(signing_key, string_to_sign);
  if (!mac) return std::unexpected(mac.error());
  return HexEncode(*mac);
}

std::string AuthHeaderValue(std::string_view signature, std::string_view access_key,
                            std::string_view credential_scope, std::string_view signed_headers) {
  return fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kSignAlgorithm, access_key,
                     credential_scope, signed_headers, signature);
}

Signer NewSigner(std::string_view serviceName, const config::GeneralConfig& config) {
  return Signer{.AccessKey = config.AccessKey,
                .SecretKey = config.SecretKey,
                .AKSKToken = config.AKSKToken,
                .Region = config.RegionId,
                .Service = std::string(serviceName),
                .reqTime = {}};
}

namespace {

// A derived key depends only on the secret, the region, the service and the day, so requests
// of one day share it: deriving it is four of the five HMACs of a signature. A few slots cover
// the services in use; the oldest slot gives way to a new secret, region or day.
class SigningKeyCache {
 public:
  // `date` is the date form of `t`.
  std::expected<std::string, std::string> Get(std::string_view secret, std::string_view region,
                                              std::string_view service, const std::string& date, ReqTime t) {
    {
      std::lock_guard lock(mutex_);
      for (const Entry& e : entries_) {
        if (e.used && e.date == date && e.service == service && e.region == region && e.secret == secret) return e.key;
      }
    }
    auto key = generateSigningKey(secret, region, service, t);
    if (!key) return key;
    std::lock_guard lock(mutex_);
    entries_[next_] = Entry{true, std::string(secret), std::string(region), std::string(service), date, *key};
    next_ = (next_ + 1) % entries_.size();
    return key;
  }

 private:
  struct Entry {
    bool used = false;
    std::string secret, region, service, date, key;
  };
  std::mutex mutex_;
  std::array<Entry, 4> entries_{};  // guarded by mutex_, with next_
  std::size_t next_ = 0;
};

SigningKeyCache& DerivedKeys() {
  static SigningKeyCache* cache = new SigningKeyCache();  // never destroyed: signing may run until exit
  return *cache;
}

}  // namespace

std::expected<std::string, std::string> Signer::GetAuthorization(const Request* req) {
  if (req == nullptr) return std::unexpected(std::string("Verify failed, req is nil"));
  auto t = getReqTime(*req);
  if (!t) return std::unexpected(t.error());
  reqTime = *t;

  const std::string signed_headers = signedHeaders(req->headers);
  auto canonical = CanonicalRequest(*req, signed_headers);
  if (!canonical) return std::unexpected(canonical.error());
  const std::string date = FormatDate(reqTime);
  const std::string scope = ScopeOf(date, Region, Service);
  auto to_sign = StringToSignAt(*canonical, FormatDateTime(reqTime), scope);
  if (!to_sign) return std::unexpected(to_sign.error());
  auto key = DerivedKeys().Get(SecretKey, Region, Service, date, reqTime);
  if (!key) return std::unexpected(key.error());
  auto signature = signStringToSign(*to_sign, *key);
  if (!signature) return std::unexpected(signature.error());
  return AuthHeaderValue(*signature, AccessKey, scope, signed_headers);
}

}  // namespace agent::core::http
