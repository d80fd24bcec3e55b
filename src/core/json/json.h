#pragma once

// The one JSON layer of the agent. Records describe their keys once, next to the type:
//
//   struct Metric { std::string metric_name; std::map<std::string, std::string> dimensions; };
//   inline constexpr auto JsonFields(std::type_identity<Metric>) {
//     namespace json = agent::core::json;
//     return std::tuple{json::Field("metric_name", &Metric::metric_name),
//                       json::Field("dimensions", &Metric::dimensions, json::kOmitEmpty)};
//   }
//
// and are read and written with Encode / Decode / DecodeFirst. JsonFields is found by
// argument-dependent lookup through std::type_identity, so it lives in the record's namespace.
//
// The peers were built against Go's encoding/json (Go 1.19), so reading and writing follow its
// rules, and a differential test against that library keeps them so (tests/core/json):
// - Syntax as Go accepts it, with Go's error texts; nesting deeper than kMaxDepth (10,000)
//   levels is refused before anything is read. Inside strings, every byte that is not part of
//   valid UTF-8 and every escaped lone surrogate becomes U+FFFD.
// - Keys apply in document order. A key names the field called exactly so, else the first field
//   whose name matches it in ASCII case folding (where "ſ" is an s and the Kelvin sign a k);
//   unknown keys are ignored. Null leaves strings, numbers, bools and records as they are and
//   empties vectors, maps and optionals.
// - A value of the wrong type is an error; reading goes on past it and the first error is
//   reported. Numbers keep their text until a field takes them: an integer field refuses "1.0"
//   and "1e2", a float field keeps the sign of "-0".
// - Unlike Go, a document whose lists and maps of typed values would take more than 16 times
//   its size (plus 1 MiB) is refused: a record costs its full size for the three bytes of "{},".
// - Output is compact, fields come in declared order, "<", ">", "&", U+2028 and U+2029 are
//   escaped, invalid UTF-8 is written as \ufffd, numbers use Go's shortest float forms.
// Nothing here recurses along the nesting of a document, and reading a typed value builds no
// Json on the way.
//
// Types with a shape that fields cannot describe provide, in their own namespace,
//   agent::core::json::Json ToJsonValue(const T&);
//   std::expected<void, std::string> FromJsonValue(const agent::core::json::Json&, T&);
// and are then usable everywhere a record is (members, vectors, Encode, Decode).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/decode.h"
#include "core/json/dom.h"
#include "core/json/encode.h"
#include "core/json/fields.h"
#include "core/json/scanner.h"
#include "core/json/text.h"

namespace agent::core::json {

// Compact writer with the escaping and number forms described above.
std::string Dump(const Json& value);
std::string Dump(const nlohmann::json& value);

// Go's text for a float64 (and, with FormatFloat32, a float32): shortest round-trip digits,
// exponent form below 1e-6 and from 1e21 on ("1e-7", "1e+21"), no fraction when integral.
std::string FormatFloat(double value);
std::string FormatFloat32(float value);

// A value inside text that has been checked whole, read in place: members are found by key and
// values read into typed fields without building the document. The text must outlive it.
class TextValue {
 public:
  Kind kind() const;
  // The value's own text, exactly as it stands in the document.
  std::string_view Text() const { return text_; }
  // The member of an object with exactly this key (the last one when the key is repeated);
  // nothing when this is no object or has no such member.
  std::optional<TextValue> Find(std::string_view key) const;
  // Reads the value into `out` under the reading rules above.
  template <typename T>
  std::expected<void, std::string> Read(T& out) const {
    detail::TextCursor cursor(text_, 0);
    auto ctx = detail::ReadContext::ForText(text_);
    detail::Read(cursor, out, ctx);
    if (ctx.error) return std::unexpected(std::move(*ctx.error));
    return {};
  }

 private:
  friend std::expected<TextValue, std::string> Scan(std::string_view text);
  explicit TextValue(std::string_view text) : text_(text) {}
  std::string_view text_;
};

// Checks that `text` holds exactly one JSON value (white space around it is allowed).
std::expected<TextValue, std::string> Scan(std::string_view text);

// The JSON value of `value` (objects in declared field order).
template <typename T>
Json ToJson(const T& value);

// Reads `j` into `out` under the reading rules above. A Json has no duplicate keys and its
// numbers no text: a double is refused by integer fields whatever its value.
template <typename T>
std::expected<void, std::string> FromJson(const Json& j, T& out) {
  detail::DomCursor<Json> cursor(j);
  detail::ReadContext ctx;
  detail::Read(cursor, out, ctx);
  if (ctx.error) return std::unexpected(std::move(*ctx.error));
  return {};
}
template <typename T>
std::expected<void, std::string> FromJson(const nlohmann::json& j, T& out) {
  detail::DomCursor<nlohmann::json> cursor(j);
  detail::ReadContext ctx;
  detail::Read(cursor, out, ctx);
  if (ctx.error) return std::unexpected(std::move(*ctx.error));
  return {};
}

// Compact text of `value`.
template <typename T>
std::string Encode(const T& value) {
  std::string out;
  detail::Write(value, out);
  return out;
}

namespace detail {

template <typename T>
std::expected<void, std::string> DecodeSpan(std::string_view text, ScanMode mode, T& out) {
  auto span = ScanText(text, mode);
  if (!span) return std::unexpected(std::move(span.error()));
  TextCursor cursor(text.substr(0, span->end), span->begin);
  auto ctx = ReadContext::ForText(text);
  Read(cursor, out, ctx);
  if (ctx.error) return std::unexpected(std::move(*ctx.error));
  return {};
}

}  // namespace detail

// `text` must hold exactly one JSON value (white space around it is allowed).
template <typename T>
std::expected<T, std::string> Decode(std::string_view text) {
  T out{};
  if (auto r = detail::DecodeSpan(text, ScanMode::kWhole, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// As Decode, into a value that keeps what was read when the error is a value of the wrong type
// (the rest of the document is read all the same, as Go does); after a syntax error nothing has
// been read.
template <typename T>
std::expected<void, std::string> DecodeInto(std::string_view text, T& out) {
  return detail::DecodeSpan(text, ScanMode::kWhole, out);
}

// Reads only the first JSON value of `text`; whatever follows it is not looked at, and a UTF-8
// byte-order mark before it is skipped (files saved by some editors start with one). This is
// how configuration files are read.
template <typename T>
std::expected<T, std::string> DecodeFirst(std::string_view text) {
  T out{};
  if (auto r = detail::DecodeSpan(text, ScanMode::kFirst, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Parsing of a whole text or of its first value into a Json, for readers that walk a document.
// Integers keep all their digits; a key given twice keeps its first place and its last value.
std::expected<Json, std::string> Parse(std::string_view text);
std::expected<Json, std::string> ParseFirst(std::string_view text);

template <typename T>
Json ToJson(const T& value) {
  // Through the text, which is valid by construction (and may nest deeper than a document
  // read from outside may); only tools need a Json of a record.
  const std::string text = Encode(value);
  std::optional<std::string> unused;
  return detail::BuildValue<Json>(text, Span{0, text.size()}, detail::Numbers::kExact, unused);
}

}  // namespace agent::core::json
