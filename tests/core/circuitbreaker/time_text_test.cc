#include "core/circuitbreaker/time_text.h"

#include <gtest/gtest.h>

namespace agent::core::circuitbreaker {
namespace {

using namespace std::chrono;

// 2026-12-14 09:15:00 UTC.
const WallTime kBase = sys_days(year(2026) / 12 / 14) + hours(9) + minutes(15);

TEST(TimeText, FormatsLocalFieldsOffsetAndTrimmedFraction) {
  const struct {
    WallTime t;
    seconds offset;
    const char* zone;
    const char* text;
  } cases[] = {
      {kBase + nanoseconds(123'400'000), hours(8), "CST", "2026-12-14 17:15:00.1234 +0800 CST"},
      {kBase, hours(0), "UTC", "2026-12-14 09:15:00 +0000 UTC"},
      {kBase + nanoseconds(1), hours(0), "UTC", "2026-12-14 09:15:00.000000001 +0000 UTC"},
      // The local date is the day before; offsets with minutes west.
      {kBase, -(hours(9) + minutes(30)), "-0930", "2026-12-13 23:45:00 -0930 -0930"},
      {kBase + milliseconds(500), hours(5) + minutes(45), "+0545", "2026-12-14 15:00:00.5 +0545 +0545"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimeText(c.t, c.offset, c.zone), c.text);
}

TEST(TimeText, ReadsBackTheInstantByItsOffset) {
  const struct {
    const char* text;
    WallTime instant;
  } cases[] = {
      {"2026-12-14 17:15:00.1234 +0800 CST", kBase + nanoseconds(123'400'000)},
      {"2026-12-14 09:15:00 +0000 UTC", kBase},
      {"2026-12-13 23:45:00 -0930 -0930", kBase},
      // The abbreviation does not decide: "CST" east of Greenwich here.
      {"2026-12-14 03:15:00 -0600 CST", kBase},
      {"2026-12-14 09:15:00.000000001 +0000 UTC", kBase + nanoseconds(1)},
      // The ends of the clock's range still read.
      {"2262-04-11 23:47:15.999999999 +0000 UTC", WallTime(seconds(9223372035) + nanoseconds(999'999'999))},
      {"1677-09-21 00:12:44 +0000 UTC", WallTime(seconds(-9223372036))},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseTimeText(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.instant) << c.text;
  }
}

TEST(TimeText, LocalTextReadsBackToTheSameInstant) {
  const WallTime now = time_point_cast<system_clock::duration>(system_clock::now());
  const auto parsed = ParseTimeText(LocalTimeText(now));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, now);
}

TEST(TimeText, RefusesGarbledTexts) {
  for (const char* text : {
           "",
           "yesterday",
           "2026-12-14 09:15:00",                 // no offset
           "2026-12-14 09:15:00 +0000",           // no abbreviation
           "2026-12-14T09:15:00 +0000 UTC",       // wrong separator
           "2026-13-14 09:15:00 +0000 UTC",       // month
           "2026-02-30 09:15:00 +0000 UTC",       // day of that month
           "2026-12-14 24:15:00 +0000 UTC",       // hour
           "2026-12-14 09:15:60 +0000 UTC",       // second
           "2026-12-14 09:15:00. +0000 UTC",      // empty fraction
           "2026-12-14 09:15:00.1234567891 +0000 UTC",
           "2026-12-14 09:15:00 0800 CST",        // offset without sign
           "2026-12-14 09:15:00 +08 CST",
           "2026-12-14 09:15:00 +0800 C ST",
           "26-12-14 09:15:00 +0800 CST",
           // Beyond the clock's range (1677 to 2262), where the conversion would overflow.
           "6023-11-14 22:05:01 -0930 -0930",
           "2262-04-12 00:00:00 +0000 UTC",
           "1677-09-21 00:00:00 +0000 UTC",
       }) {
    const auto parsed = ParseTimeText(text);
    EXPECT_FALSE(parsed) << text;
    if (!parsed) {
      EXPECT_NE(parsed.error().find(text), std::string::npos) << parsed.error();
    }
  }
}

}  // namespace
}  // namespace agent::core::circuitbreaker
