#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace agent::core::http {

// The parts of an absolute URL that the signature and the transport need.
struct Url {
  std::string scheme;     // lower case
  std::string host;       // as written in the URL, with the port when one is given
  std::string path;       // percent-decoded
  std::string raw_query;  // as written, without the "?"
};

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]". Control characters,
// a missing scheme or host and malformed percent escapes in the path are errors.
std::expected<Url, std::string> ParseUrl(std::string_view url);

// Decodes %XX escapes; with `plus_is_space` a "+" becomes a space (query components).
std::expected<std::string, std::string> PercentDecode(std::string_view text, bool plus_is_space);

// Keeps A-Z, a-z, 0-9 and "-_.~", writes a space as %20 and every other byte as %XX with
// upper-case hexadecimal digits.
std::string PercentEncode(std::string_view text);

}  // namespace agent::core::http
