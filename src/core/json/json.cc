#include "core/json/json.h"

namespace agent::core::json {
namespace {

std::expected<Json, std::string> ParseSpan(std::string_view text, ScanMode mode) {
  auto span = ScanText(text, mode);
  if (!span) return std::unexpected(std::move(span.error()));
  std::optional<std::string> unused;
  return detail::BuildValue<Json>(text, *span, detail::Numbers::kExact, unused);
}

}  // namespace

std::string Dump(const Json& value) {
  std::string out;
  detail::AppendValue(value, out);
  return out;
}

std::string Dump(const nlohmann::json& value) {
  std::string out;
  detail::AppendValue(value, out);
  return out;
}

std::string FormatFloat(double value) {
  std::string out;
  detail::AppendFloat(value, out);
  return out;
}

std::string FormatFloat32(float value) {
  std::string out;
  detail::AppendFloat32(value, out);
  return out;
}

std::expected<Json, std::string> Parse(std::string_view text) { return ParseSpan(text, ScanMode::kWhole); }
std::expected<Json, std::string> ParseFirst(std::string_view text) { return ParseSpan(text, ScanMode::kFirst); }

Kind TextValue::kind() const { return detail::TextCursor(text_, 0).kind(); }

std::optional<TextValue> TextValue::Find(std::string_view key) const {
  detail::TextCursor cursor(text_, 0);
  if (cursor.kind() != Kind::kObject) return std::nullopt;
  std::optional<TextValue> found;
  cursor.Members([&](std::string_view k, detail::TextCursor& value) {
    if (k == key) found = TextValue(value.Skip());
  });
  return found;
}

std::expected<TextValue, std::string> Scan(std::string_view text) {
  auto span = ScanText(text, ScanMode::kWhole);
  if (!span) return std::unexpected(std::move(span.error()));
  return TextValue(text.substr(span->begin, span->end - span->begin));
}

namespace detail {

std::string TypeError(std::string_view value, std::string_view path, std::string_view want) {
  std::string message = "json: cannot unmarshal ";
  message += value;
  if (path.empty()) {
    message += " into value";
  } else {
    message += " into field ";
    message += path;
  }
  message += " of type ";
  message += want;
  return message;
}

bool KeyMatchesField(std::string_view key, std::string_view name) {
  constexpr std::string_view kLongS = "\xc5\xbf";  // U+017F
  constexpr std::string_view kKelvin = "\xe2\x84\xaa";  // U+212A
  std::size_t k = 0;
  for (const char n : name) {
    if (k >= key.size()) return false;
    const char c = key[k];
    const char lower = (n >= 'A' && n <= 'Z') ? static_cast<char>(n - 'A' + 'a') : n;
    if (static_cast<unsigned char>(c) < 0x80) {
      const char key_lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      const bool letter = lower >= 'a' && lower <= 'z';
      if (c != n && !(letter && key_lower == lower)) return false;
      ++k;
    } else if (lower == 's' && key.substr(k).starts_with(kLongS)) {
      k += kLongS.size();
    } else if (lower == 'k' && key.substr(k).starts_with(kKelvin)) {
      k += kKelvin.size();
    } else {
      return false;
    }
  }
  return k == key.size();
}

}  // namespace detail
}  // namespace agent::core::json
