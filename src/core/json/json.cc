#include "core/json/json.h"

#include <charconv>
#include <cmath>
#include <sstream>

namespace agent::core::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
// Surrogates, overlong forms and code points above U+10FFFF are invalid, as in Go.
std::size_t ValidSequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    return left >= 2 && cont(i + 1) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char c1 = b(i + 1);
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char c1 = b(i + 1);
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

void WriteString(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = ValidSequence(s, i);
    if (n == 0) {
      out += "\\ufffd";  // one replacement per invalid byte
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

template <typename F>
std::string FormatGo(F value) {
  if (!std::isfinite(value)) return "null";  // Go refuses these; null keeps the output valid
  const F abs = std::fabs(value);
  const bool exponent = abs != 0 && (abs < static_cast<F>(1e-6) || abs >= static_cast<F>(1e21));
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value,
                                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, result.ptr);
  if (exponent) {
    // Go trims a leading zero of a negative two-digit exponent: 1e-07 becomes 1e-7.
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  return text;
}

template <typename J>
void WriteValue(const J& j, std::string& out) {
  using nlohmann::detail::value_t;
  switch (j.type()) {
    case value_t::null:
    case value_t::discarded:
    case value_t::binary:
      out += "null";
      break;
    case value_t::boolean:
      out += j.template get<bool>() ? "true" : "false";
      break;
    case value_t::number_integer: {
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, j.template get<std::int64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case value_t::number_unsigned: {
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, j.template get<std::uint64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case value_t::number_float:
      out += FormatGo(j.template get<double>());
      break;
    case value_t::string:
      WriteString(j.template get_ref<const std::string&>(), out);
      break;
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : j) {
        if (!first) out.push_back(',');
        first = false;
        WriteValue(element, out);
      }
      out.push_back(']');
      break;
    }
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, element] : j.items()) {
        if (!first) out.push_back(',');
        first = false;
        WriteString(key, out);
        out.push_back(':');
        WriteValue(element, out);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string Dump(const Json& value) {
  std::string out;
  WriteValue(value, out);
  return out;
}

std::string Dump(const nlohmann::json& value) {
  std::string out;
  WriteValue(value, out);
  return out;
}

std::string FormatFloat(double value) { return FormatGo(value); }
std::string FormatFloat32(float value) { return FormatGo(value); }

namespace detail {

std::string TypeName(const Json& j) {
  switch (j.type()) {
    case nlohmann::detail::value_t::string: return "string";
    case nlohmann::detail::value_t::boolean: return "bool";
    case nlohmann::detail::value_t::array: return "array";
    case nlohmann::detail::value_t::object: return "object";
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_float: return "number " + Dump(j);
    default: return "value";
  }
}

std::string Mismatch(const Json& j, std::string_view where, std::string_view want) {
  std::string message = "json: cannot unmarshal " + TypeName(j) + " into ";
  if (where.empty()) {
    message += "value";
  } else {
    message += "field ";
    message += where;
  }
  message += " of type ";
  message += want;
  return message;
}

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

double Float32AsDouble(float value) {
  if (!std::isfinite(value)) return value;
  char buf[64];
  const auto written = std::to_chars(buf, buf + sizeof buf, value);
  double out = value;
  std::from_chars(buf, written.ptr, out);
  return out;
}

// The parser quotes the token it stopped at ("last read: '...'"); that may be part of a secret
// (a key in a configuration file, a credential document), so it never reaches a message.
static std::string ParseErrorText(const std::exception& e) {
  std::string text = e.what();
  if (const auto cut = text.find("; last read:"); cut != std::string::npos) text.erase(cut);
  return text;
}

std::expected<Json, std::string> ParseWhole(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(ParseErrorText(e));
  }
}

std::expected<Json, std::string> ParseFirst(std::string_view text) {
  try {
    // Reading from a stream parses one value and leaves the rest of the input unread.
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    return std::unexpected(ParseErrorText(e));
  }
}

}  // namespace detail
}  // namespace agent::core::json
