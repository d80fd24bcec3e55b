#include "core/http/url.h"

#include <fmt/format.h>

namespace agent::core::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSchemeByte(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::expected<std::string, std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) {
        return std::unexpected(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
      }
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::unexpected(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else if (c == ' ') {
      out += "%20";
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::expected<Url, std::string> ParseUrl(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) {
      return std::unexpected(std::string("net/url: invalid control character in URL"));
    }
  }
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);

  Url out;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected(fmt::format("parse \"{}\": missing protocol scheme", url));
  }
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsSchemeByte(url[i], i == 0)) {
      return std::unexpected(fmt::format("parse \"{}\": first path segment in URL cannot contain colon", url));
    }
  }
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    out.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) {
    return std::unexpected(fmt::format("parse \"{}\": missing host", url));
  }
  rest.remove_prefix(2);

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view raw_path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::unexpected(fmt::format("parse \"{}\": missing host", url));
  out.host = std::string(authority);

  auto path = PercentDecode(raw_path, false);
  if (!path) return std::unexpected(fmt::format("parse \"{}\": {}", url, path.error()));
  out.path = std::move(*path);
  return out;
}

}  // namespace agent::core::http
