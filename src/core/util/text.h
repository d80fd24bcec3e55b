#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agent::core::util {

std::string ConcatStr(std::string_view str1, std::string_view str2);

// The longest prefix of `str` made of whole UTF-8 code points whose length in bytes is at most
// `size`. A byte that does not start a valid sequence counts as one character of one byte.
std::string SubStr(std::string_view str, std::int64_t size);

}  // namespace agent::core::util
