#pragma once

#include <cstddef>
#include <string_view>

namespace agent::platform {

// What starts at byte `pos` of `text` (pos < text.size()): a UTF-8 sequence of `length` bytes
// (1 for ASCII), or nothing well-formed (`length` 0: a byte that starts no sequence, an overlong
// form, a surrogate, a code point beyond U+10FFFF). `cut` tells that the sequence was
// well-formed as far as `text` goes but `text` ends before its `length` bytes.
struct Utf8Sequence {
  std::size_t length = 0;
  bool cut = false;
};

inline Utf8Sequence ScanUtf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {1, false};
  std::size_t length = 0;
  // The range of the second byte narrows for the leads that could start an overlong form, a
  // surrogate or a code point beyond U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (pos + k == text.size()) return {length, true};
    const unsigned char c = byte(pos + k);
    if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return {0, false};
  }
  return {length, false};
}

}  // namespace agent::platform
