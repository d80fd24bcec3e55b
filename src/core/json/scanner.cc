#include "core/json/scanner.h"

#include <cstdint>
#include <vector>

namespace agent::core::json {
namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// How Go's scanner names the byte it stopped at: the byte read as the code point of the same
// number and quoted as Go quotes a one-character string, between single quotes.
std::string QuoteChar(unsigned char c) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string inner;
  switch (c) {
    case '\a': inner = "\\a"; break;
    case '\b': inner = "\\b"; break;
    case '\f': inner = "\\f"; break;
    case '\n': inner = "\\n"; break;
    case '\r': inner = "\\r"; break;
    case '\t': inner = "\\t"; break;
    case '\v': inner = "\\v"; break;
    case '\\': inner = "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        inner = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 0xf]};
      } else if (c < 0x80) {
        inner = std::string(1, static_cast<char>(c));
      } else if (c < 0xa0 || c == 0xa0 || c == 0xad) {
        // C1 controls, the no-break space and the soft hyphen are not printable to Go.
        inner = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xf]};
      } else {
        inner = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
      }
  }
  return "'" + inner + "'";
}

// A state machine with the states, transitions and messages of Go's encoding/json scanner. Each
// byte moves it one step; an error stops it for good.
class Scanner {
 public:
  enum class Op { kContinue, kEnd, kError };

  Op Step(unsigned char c) {
    switch (state_) {
      case State::kBeginValueOrEmpty: return BeginValueOrEmpty(c);
      case State::kBeginValue: return BeginValue(c);
      case State::kBeginStringOrEmpty: return BeginStringOrEmpty(c);
      case State::kBeginString: return BeginString(c);
      case State::kEndValue: return EndValue(c);
      case State::kEndTop: return EndTop(c);
      case State::kInString: return InString(c);
      case State::kInStringEsc: return InStringEsc(c);
      case State::kInStringEscU:
      case State::kInStringEscU1:
      case State::kInStringEscU12:
      case State::kInStringEscU123: return InStringEscU(c);
      case State::kNeg: return Neg(c);
      case State::k1: return One(c);
      case State::k0: return Zero(c);
      case State::kDot: return Dot(c);
      case State::kDot0: return Dot0(c);
      case State::kE: return E(c);
      case State::kESign: return ESign(c);
      case State::kE0: return E0(c);
      case State::kLiteral: return Literal(c);
      case State::kError: return Op::kError;
    }
    return Op::kError;
  }

  // The end of the text, as Go's scanner sees it: a value that a byte of white space would end
  // is complete.
  Op Eof() {
    if (state_ == State::kError) return Op::kError;
    if (end_top_) return Op::kEnd;
    Step(' ');
    if (end_top_) return Op::kEnd;
    if (state_ != State::kError) Fail("unexpected end of JSON input");
    return Op::kError;
  }

  // Whether the top-level value is complete.
  bool EndTop() const { return end_top_; }
  // Whether the last step closed an object or array; cleared before each step.
  bool Closed() const { return closed_; }
  void ClearClosed() { closed_ = false; }
  const std::string& Error() const { return error_; }

 private:
  enum class State {
    kBeginValueOrEmpty, kBeginValue, kBeginStringOrEmpty, kBeginString, kEndValue, kEndTop,
    kInString, kInStringEsc, kInStringEscU, kInStringEscU1, kInStringEscU12, kInStringEscU123,
    kNeg, k1, k0, kDot, kDot0, kE, kESign, kE0, kLiteral, kError,
  };
  enum class Parse : std::uint8_t { kObjectKey, kObjectValue, kArrayValue };

  Op Fail(std::string message) {
    state_ = State::kError;
    error_ = std::move(message);
    return Op::kError;
  }
  Op Invalid(unsigned char c, std::string_view context) {
    return Fail("invalid character " + QuoteChar(c) + " " + std::string(context));
  }

  Op Push(unsigned char c, Parse p, State next) {
    stack_.push_back(p);
    if (stack_.size() > kMaxDepth) return Invalid(c, "exceeded max depth");
    state_ = next;
    return Op::kContinue;
  }
  void Pop() {
    stack_.pop_back();
    closed_ = true;
    if (stack_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
    } else {
      state_ = State::kEndValue;
    }
  }

  Op BeginValueOrEmpty(unsigned char c) {
    if (IsSpace(c)) return Op::kContinue;
    if (c == ']') return EndValue(c);
    return BeginValue(c);
  }

  Op BeginValue(unsigned char c) {
    if (IsSpace(c)) return Op::kContinue;
    switch (c) {
      case '{': return Push(c, Parse::kObjectKey, State::kBeginStringOrEmpty);
      case '[': return Push(c, Parse::kArrayValue, State::kBeginValueOrEmpty);
      case '"': state_ = State::kInString; return Op::kContinue;
      case '-': state_ = State::kNeg; return Op::kContinue;
      case '0': state_ = State::k0; return Op::kContinue;
      case 't': return BeginLiteral("true");
      case 'f': return BeginLiteral("false");
      case 'n': return BeginLiteral("null");
      default:
        if (c >= '1' && c <= '9') {
          state_ = State::k1;
          return Op::kContinue;
        }
        return Invalid(c, "looking for beginning of value");
    }
  }

  Op BeginStringOrEmpty(unsigned char c) {
    if (IsSpace(c)) return Op::kContinue;
    if (c == '}') {
      stack_.back() = Parse::kObjectValue;
      return EndValue(c);
    }
    return BeginString(c);
  }

  Op BeginString(unsigned char c) {
    if (IsSpace(c)) return Op::kContinue;
    if (c == '"') {
      state_ = State::kInString;
      return Op::kContinue;
    }
    return Invalid(c, "looking for beginning of object key string");
  }

  Op EndValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
      return EndTop(c);
    }
    if (IsSpace(c)) {
      state_ = State::kEndValue;
      return Op::kContinue;
    }
    switch (stack_.back()) {
      case Parse::kObjectKey:
        if (c == ':') {
          stack_.back() = Parse::kObjectValue;
          state_ = State::kBeginValue;
          return Op::kContinue;
        }
        return Invalid(c, "after object key");
      case Parse::kObjectValue:
        if (c == ',') {
          stack_.back() = Parse::kObjectKey;
          state_ = State::kBeginString;
          return Op::kContinue;
        }
        if (c == '}') {
          Pop();
          return Op::kContinue;
        }
        return Invalid(c, "after object key:value pair");
      case Parse::kArrayValue:
        if (c == ',') {
          state_ = State::kBeginValue;
          return Op::kContinue;
        }
        if (c == ']') {
          Pop();
          return Op::kContinue;
        }
        return Invalid(c, "after array element");
    }
    return Op::kError;
  }

  // The value is complete; the byte after it ends the scan (kEnd). For the whole text it must
  // be white space, else the text is refused at that byte.
  Op EndTop(unsigned char c) {
    if (!IsSpace(c)) Invalid(c, "after top-level value");
    return Op::kEnd;
  }

  Op InString(unsigned char c) {
    if (c == '"') {
      state_ = State::kEndValue;
      return Op::kContinue;
    }
    if (c == '\\') {
      state_ = State::kInStringEsc;
      return Op::kContinue;
    }
    if (c < 0x20) return Invalid(c, "in string literal");
    return Op::kContinue;
  }

  Op InStringEsc(unsigned char c) {
    switch (c) {
      case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
        state_ = State::kInString;
        return Op::kContinue;
      case 'u':
        state_ = State::kInStringEscU;
        return Op::kContinue;
      default:
        return Invalid(c, "in string escape code");
    }
  }

  Op InStringEscU(unsigned char c) {
    if (!IsHex(c)) return Invalid(c, "in \\u hexadecimal character escape");
    switch (state_) {
      case State::kInStringEscU: state_ = State::kInStringEscU1; break;
      case State::kInStringEscU1: state_ = State::kInStringEscU12; break;
      case State::kInStringEscU12: state_ = State::kInStringEscU123; break;
      default: state_ = State::kInString; break;
    }
    return Op::kContinue;
  }

  Op Neg(unsigned char c) {
    if (c == '0') {
      state_ = State::k0;
      return Op::kContinue;
    }
    if (c >= '1' && c <= '9') {
      state_ = State::k1;
      return Op::kContinue;
    }
    return Invalid(c, "in numeric literal");
  }

  Op One(unsigned char c) {
    if (IsDigit(c)) return Op::kContinue;
    return Zero(c);
  }

  Op Zero(unsigned char c) {
    if (c == '.') {
      state_ = State::kDot;
      return Op::kContinue;
    }
    if (c == 'e' || c == 'E') {
      state_ = State::kE;
      return Op::kContinue;
    }
    return EndValue(c);
  }

  Op Dot(unsigned char c) {
    if (IsDigit(c)) {
      state_ = State::kDot0;
      return Op::kContinue;
    }
    return Invalid(c, "after decimal point in numeric literal");
  }

  Op Dot0(unsigned char c) {
    if (IsDigit(c)) return Op::kContinue;
    if (c == 'e' || c == 'E') {
      state_ = State::kE;
      return Op::kContinue;
    }
    return EndValue(c);
  }

  Op E(unsigned char c) {
    if (c == '+' || c == '-') {
      state_ = State::kESign;
      return Op::kContinue;
    }
    return ESign(c);
  }

  Op ESign(unsigned char c) {
    if (IsDigit(c)) {
      state_ = State::kE0;
      return Op::kContinue;
    }
    return Invalid(c, "in exponent of numeric literal");
  }

  Op E0(unsigned char c) {
    if (IsDigit(c)) return Op::kContinue;
    return EndValue(c);
  }

  Op BeginLiteral(std::string_view word) {
    literal_ = word;
    literal_at_ = 1;
    state_ = State::kLiteral;
    return Op::kContinue;
  }

  Op Literal(unsigned char c) {
    if (c != static_cast<unsigned char>(literal_[literal_at_])) {
      const std::string expecting = QuoteChar(static_cast<unsigned char>(literal_[literal_at_]));
      return Invalid(c, "in literal " + std::string(literal_) + " (expecting " + expecting + ")");
    }
    if (++literal_at_ == literal_.size()) state_ = State::kEndValue;
    return Op::kContinue;
  }

  State state_ = State::kBeginValue;
  std::vector<Parse> stack_;
  bool end_top_ = false;
  bool closed_ = false;
  std::string_view literal_;
  std::size_t literal_at_ = 0;
  std::string error_;
};

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

std::size_t FirstNonSpace(std::string_view text, std::size_t from) {
  while (from < text.size() && IsSpace(static_cast<unsigned char>(text[from]))) ++from;
  return from;
}

}  // namespace

std::expected<Span, std::string> ScanText(std::string_view text, ScanMode mode) {
  std::size_t at = 0;
  if (mode == ScanMode::kFirst && text.starts_with(kByteOrderMark)) at = kByteOrderMark.size();
  Span span;
  span.begin = FirstNonSpace(text, at);
  Scanner scanner;
  bool ended = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    scanner.ClearClosed();
    const auto op = scanner.Step(static_cast<unsigned char>(text[i]));
    if (op == Scanner::Op::kError) return std::unexpected(scanner.Error());
    if (!ended && scanner.EndTop()) {
      // A closing bracket belongs to the value; any other byte that ends it comes after it.
      span.end = scanner.Closed() ? i + 1 : i;
      ended = true;
      if (mode == ScanMode::kFirst) return span;
    }
  }
  if (mode == ScanMode::kFirst) {
    if (!ended && scanner.Eof() != Scanner::Op::kEnd) {
      return std::unexpected(std::string(FirstNonSpace(text, at) < text.size() ? "unexpected EOF" : "EOF"));
    }
    if (!ended) span.end = text.size();
    return span;
  }
  if (scanner.Eof() != Scanner::Op::kEnd) return std::unexpected(scanner.Error());
  if (!ended) span.end = text.size();
  return span;
}

}  // namespace agent::core::json
