#include "core/util/text.h"

#include "platform/utf8.h"

namespace agent::core::util {

std::string ConcatStr(std::string_view str1, std::string_view str2) {
  std::string out;
  out.reserve(str1.size() + str2.size());
  out += str1;
  out += str2;
  return out;
}

std::string SubStr(std::string_view str, std::int64_t size) {
  if (size <= 0) return std::string();
  if (static_cast<std::uint64_t>(size) >= str.size()) return std::string(str);
  const auto limit = static_cast<std::size_t>(size);
  std::size_t end = 0;
  while (end < str.size()) {
    const platform::Utf8Sequence sequence = platform::ScanUtf8(str, end);
    // Malformed or cut short by the end: one character of one byte.
    const std::size_t width = sequence.length == 0 || sequence.cut ? 1 : sequence.length;
    if (end + width > limit) break;
    end += width;
  }
  return std::string(str.substr(0, end));
}

}  // namespace agent::core::util
