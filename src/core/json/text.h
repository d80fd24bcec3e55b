#pragma once

// Reading in place: a cursor over text that ScanText has accepted. Values are read where they
// lie, without building the document, and every walk over nested values is a loop, so neither
// memory nor stack depends on how deeply the text nests.

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::core::json {

// What a JSON value is.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

namespace detail {

// Go's name of a kind of value in its type errors ("string", "number", "bool", "array", "object").
std::string_view KindName(Kind kind);

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one. Surrogates,
// overlong forms and code points above U+10FFFF are invalid, as in Go.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// Appends the text of a JSON string (`quoted` starts at its opening quote) the way Go's
// encoding/json reads it: escapes decoded, a surrogate pair combined, a lone surrogate escape
// and every byte that is not part of valid UTF-8 replaced by U+FFFD. Gives the length of the
// quoted text.
std::size_t AppendUnquoted(std::string_view quoted, std::string& out);

class TextCursor {
 public:
  // `at` is the first byte of a value, or white space before it, inside accepted text. The
  // cursor always rests on a byte that is not white space.
  TextCursor(std::string_view text, std::size_t at) : text_(text), at_(at) { SkipSpace(); }

  Kind kind() const;
  std::size_t at() const { return at_; }
  char Peek() const { return text_[at_]; }
  // Moves past one structural byte ("[{]}:,") and gives it.
  char Take() {
    const char c = text_[at_++];
    SkipSpace();
    return c;
  }

  // Each reads the value at the cursor, which must be of the kind read, and moves past it.
  bool ReadBool();
  void ReadString(std::string& out);
  std::string_view ReadNumber();
  // Moves past the value at the cursor, whatever it holds; gives its text.
  std::string_view Skip();

  // Calls f(*this) with the cursor at each element of the array at the cursor, then moves past
  // the array. An element that f leaves unread is skipped.
  template <typename F>
  void Elements(F&& f) {
    Take();  // '['
    if (Peek() == ']') {
      Take();
      return;
    }
    for (;;) {
      const std::size_t start = at_;
      f(*this);
      if (at_ == start) Skip();
      if (Take() == ']') return;  // else ','
    }
  }

  // Calls f(key, *this) with the cursor at each member value of the object at the cursor, in
  // document order (duplicates too), then moves past the object. A value that f leaves unread
  // is skipped. `key` is valid only until f returns.
  template <typename F>
  void Members(F&& f) {
    Take();  // '{'
    if (Peek() == '}') {
      Take();
      return;
    }
    std::string key;
    for (;;) {
      ReadString(key);
      Take();  // ':'
      const std::size_t start = at_;
      f(std::string_view(key), *this);
      if (at_ == start) Skip();
      if (Take() == '}') return;  // else ','
    }
  }

 private:
  void SkipSpace();

  std::string_view text_;
  std::size_t at_;
};

}  // namespace detail
}  // namespace agent::core::json
