#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace agent::core::http {

// `number` printed with exactly two decimals (round to nearest of the stored binary value, as
// printf "%.2f" does) and read back: 2.675 is stored just below itself and gives 2.67.
double Limit2Decimal(double number);

std::string ConcatStr(std::string_view str1, std::string_view str2);

// The longest prefix of `str` made of whole UTF-8 code points whose length in bytes is at most
// `size`. A byte that does not start a valid sequence counts as one character of one byte.
std::string SubStr(std::string_view str, std::int64_t size);

// Creates the single directory `dir` (permission bits 0777 before the umask, parents not
// created) unless the path can already be examined; an existing file of that name counts as
// existing. Failure is logged at warning level and returned.
std::expected<void, std::string> CreateDir(const std::string& dir);

// True when the path can be examined (or the error says that it exists).
bool IsFileExist(const std::string& path);

// Milliseconds since 1970-01-01 UTC.
std::int64_t GetCurrTSInMs();

}  // namespace agent::core::http
