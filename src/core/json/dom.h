#pragma once

// Json values (nlohmann's types) built from accepted text, copied and written without
// recursion: a document may nest kMaxDepth levels, more than a thread's stack holds frames for.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/json/scanner.h"

namespace agent::core::json::detail {

enum class Numbers {
  // Integers keep every digit (int64 or uint64 when they fit), other numbers are doubles and
  // "-0" is a negative zero; a number beyond the double range becomes an infinity.
  kExact,
  // Every number is a float64, as in a value Go reads into interface{}; a number beyond the
  // double range becomes null and is reported in `refused` (the first one).
  kFloat64,
};

// The value at `span` of text that ScanText accepted. Objects keep the first place of a key and
// the last value given to it; containers hold exactly their elements.
template <typename J>
J BuildValue(std::string_view text, Span span, Numbers numbers, std::optional<std::string>& refused);

// A copy of `from` in the form of a value read into interface{} (Numbers::kFloat64).
template <typename To, typename From>
To CopyAsFloat64(const From& from, std::optional<std::string>& refused);

// Appends the compact text of `value` (see Dump).
template <typename J>
void AppendValue(const J& value, std::string& out);

// Appends a JSON string as Go writes it: "<", ">", "&", U+2028 and U+2029 escaped, control
// characters as \u00XX (\n, \r, \t, \b, \f short), every byte of invalid UTF-8 as \ufffd.
void AppendQuoted(std::string_view s, std::string& out);

}  // namespace agent::core::json::detail
