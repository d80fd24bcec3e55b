#include "core/util/numbers.h"
#include "core/util/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace agent::core::util {
namespace {

TEST(Utils, Limit2DecimalRoundsTheStoredBinaryValue) {
  const struct {
    double in;
    double want;
  } cases[] = {
      {1.005, 1.0},     // stored just below 1.005
      {2.675, 2.67},    // stored just below 2.675
      {0.125, 0.12},    // exact tie, rounded to even
      {12.345, 12.35},  // stored just above 12.345
      {3.14159, 3.14},
      {-3.14159, -3.14},
      {100.0, 100.0},
      {0.0, 0.0},
      {99.999, 100.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Limit2Decimal(c.in), c.want) << c.in;
  }
}

TEST(Utils, SubStrKeepsWholeCodePoints) {
  const std::string long_ascii(4097, 'a');
  const struct {
    std::string str;
    std::int64_t size;
    std::string want;
  } cases[] = {
      {long_ascii, 4093, std::string(4093, 'a')},
      {"abc", 10, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"abc", -1, ""},
      {"", 5, ""},
      {"ab\xC3\xA9", 3, "ab"},                // two-byte character crossing the limit
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", 5, "\xE4\xBD\xA0"},  // three-byte characters
      {"\xE4\xBD\xA0\xE5\xA5\xBD", 2, ""},
      {"a\xF0\x9F\x98\x80z", 4, "a"},          // four-byte character
      {"a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80"},
      {"a\xFF\xFE" "b", 2, "a\xFF"},           // invalid bytes count as one byte each
      {"a\xC3" "b", 2, "a\xC3"},               // truncated sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubStr(c.str, c.size), c.want) << c.str.substr(0, 20) << " / " << c.size;
  }
}

TEST(Utils, Concat) {
  EXPECT_EQ(ConcatStr("ab", "cd"), "abcd");
  EXPECT_EQ(ConcatStr("", ""), "");
}

}  // namespace
}  // namespace agent::core::util
