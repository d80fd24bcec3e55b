#include "core/json/number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace agent::core::json::detail {
namespace {

bool IntegerForm(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

// Whether a number whose value the conversion found out of range is too small (true) rather
// than too large: the decimal exponent of its first significant digit is negative.
bool Underflows(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  long long magnitude = 0;  // digits before the point, less the zeros after it before a digit
  bool significant = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0') significant = true;
    if (significant) ++magnitude;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (significant) continue;
      if (text[i] != '0') {
        significant = true;
      } else {
        --magnitude;
      }
    }
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent <= 0;
}

template <typename F>
std::optional<F> ParseFloating(std::string_view text) {
  F value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    if (!Underflows(text)) return std::nullopt;
    return text.starts_with('-') ? -F{0} : F{0};
  }
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename F>
void AppendGo(F value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest digits that read back to the same value, from the exponent form.
  char buf[64];
  const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(written.ptr - buf));
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const std::size_t e = text.find('e');
  std::string digits;
  digits.push_back(text[0]);
  if (e > 1) digits.append(text.substr(2, e - 2));  // after "d."
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);

  const F abs = std::fabs(value);
  if (negative) out.push_back('-');
  if (abs != 0 && (abs < static_cast<F>(1e-6) || abs >= static_cast<F>(1e21))) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // Positive exponents here are at least 21; a negative one is written without the leading
    // zero that strconv gives it ("1e-7", not "1e-07"), as encoding/json does.
    out.push_back(exponent < 0 ? '-' : '+');
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return;
  }
  const int count = static_cast<int>(digits.size());
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
}

}  // namespace

std::optional<std::int64_t> ParseInt(std::string_view text) {
  if (!IntegerForm(text)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> ParseUint(std::string_view text) {
  if (!IntegerForm(text) || text.starts_with('-')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseFloat64(std::string_view text) { return ParseFloating<double>(text); }
std::optional<float> ParseFloat32(std::string_view text) { return ParseFloating<float>(text); }

void AppendFloat(double value, std::string& out) { AppendGo(value, out); }
void AppendFloat32(float value, std::string& out) { AppendGo(value, out); }

}  // namespace agent::core::json::detail
