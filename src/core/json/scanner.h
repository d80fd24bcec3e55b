#pragma once

// The syntax check every document passes before anything reads it: Go's encoding/json grammar
// and its error texts, and its nesting limit. Nothing is built and nothing recurses, so a
// document refused here costs no memory beyond a few bytes per nesting level.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace agent::core::json {

// Objects and arrays nested deeper than this are refused, as the peers' library refuses them.
inline constexpr std::size_t kMaxDepth = 10000;

enum class ScanMode {
  // The whole text is one value with white space around it ("unexpected end of JSON input",
  // "invalid character 'x' after top-level value").
  kWhole,
  // Only the first value is read; what follows it is not looked at. A UTF-8 byte-order mark
  // before it is skipped. An empty text gives "EOF" and a cut one "unexpected EOF".
  kFirst,
};

// Where the value lies in the text: [begin, end).
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Checks `text` and gives the span of its (first) value, or Go's error text.
std::expected<Span, std::string> ScanText(std::string_view text, ScanMode mode);

}  // namespace agent::core::json
