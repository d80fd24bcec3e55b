#include "core/json/text.h"

#include <cstdint>

namespace agent::core::json::detail {
namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at s[i], or -1 when there is none there.
long Escape4(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long value = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = HexValue(s[k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void AppendUtf8(std::uint32_t r, std::string& out) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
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

std::size_t AppendUnquoted(std::string_view quoted, std::string& out) {
  std::size_t i = 1;  // after the opening quote
  for (;;) {
    // The common case: a run of bytes that stand for themselves.
    std::size_t run = i;
    while (run < quoted.size()) {
      const unsigned char c = static_cast<unsigned char>(quoted[run]);
      if (c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(quoted, i, run - i);
    i = run;
    const char c = quoted[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      const char e = quoted[i + 1];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          long r = Escape4(quoted, i);
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            // Only a high surrogate followed at once by an escaped low one is a character; any
            // other surrogate escape stands for U+FFFD, and what follows is read on its own.
            const long low = Escape4(quoted, i);
            if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              r = 0xFFFD;
            }
          }
          AppendUtf8(static_cast<std::uint32_t>(r), out);
          continue;
        }
        default: out.push_back(e); break;  // '"', '\\' and '/'
      }
      i += 2;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(quoted, i);
    if (n == 0) {
      out += kReplacement;  // one for each byte that is not part of valid UTF-8
      ++i;
    } else {
      out.append(quoted, i, n);
      i += n;
    }
  }
}

Kind TextCursor::kind() const {
  switch (text_[at_]) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default: return Kind::kNumber;
  }
}

void TextCursor::SkipSpace() {
  while (at_ < text_.size() && IsSpace(text_[at_])) ++at_;
}

bool TextCursor::ReadBool() {
  const bool value = text_[at_] == 't';
  at_ += value ? 4 : 5;
  SkipSpace();
  return value;
}

void TextCursor::ReadString(std::string& out) {
  out.clear();
  at_ += AppendUnquoted(text_.substr(at_), out);
  SkipSpace();
}

std::string_view TextCursor::ReadNumber() {
  const std::size_t start = at_;
  while (at_ < text_.size() && IsNumberByte(text_[at_])) ++at_;
  const std::string_view number = text_.substr(start, at_ - start);
  SkipSpace();
  return number;
}

std::string_view TextCursor::Skip() {
  const std::size_t start = at_;
  std::size_t end = at_;
  std::size_t depth = 0;
  do {
    const char c = text_[at_];
    if (c == '"') {
      ++at_;
      for (;;) {
        const char d = text_[at_++];
        if (d == '"') break;
        if (d == '\\') ++at_;
      }
    } else if (c == '[' || c == '{') {
      ++depth;
      ++at_;
    } else if (c == ']' || c == '}') {
      --depth;
      ++at_;
    } else if (c == 't' || c == 'n') {
      at_ += 4;
    } else if (c == 'f') {
      at_ += 5;
    } else if (IsSpace(c) || c == ',' || c == ':') {
      ++at_;
    } else {
      while (at_ < text_.size() && IsNumberByte(text_[at_])) ++at_;
    }
    end = at_;
  } while (depth > 0);
  SkipSpace();
  return text_.substr(start, end - start);
}

}  // namespace agent::core::json::detail
