#include "assistant/cron/schedule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace agent::assistant::cron {
namespace {

using namespace std::chrono_literals;

// "YYYY-MM-DDTHH:MM:SS[.mmm]+HHMM" as an instant.
TimePoint At(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0, off = 0;
  char sign = '+';
  int used = 0;
  bool ok = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &used) == 6;
  const char* rest = text.c_str() + used;
  if (ok && *rest == '.') {
    ok = std::sscanf(rest, ".%3d%n", &ms, &used) == 1;
    rest += used;
  }
  ok = ok && std::sscanf(rest, "%c%4d", &sign, &off) == 2 && (sign == '+' || sign == '-');
  EXPECT_TRUE(ok) << "bad time in test: " << text;
  const auto offset = std::chrono::hours(off / 100) + std::chrono::minutes(off % 100);
  const date::sys_days day{date::year{y} / mo / d};
  const auto wall = day + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) +
                    std::chrono::milliseconds(ms);
  return sign == '+' ? wall - offset : wall + offset;
}

const platform::TimeZone* Zone(const std::string& name) {
  if (name.empty()) return nullptr;
  auto zone = FindZone(name);
  EXPECT_TRUE(zone.has_value()) << name << ": " << (zone ? "" : zone.error());
  return zone ? *zone : nullptr;
}

std::string Show(TimePoint t, const platform::TimeZone* zone) {
  if (t == kNever) return "never";
  const auto s = std::chrono::floor<std::chrono::seconds>(t);
  const std::chrono::seconds offset = zone == nullptr ? std::chrono::seconds{0} : zone->get_info(s).offset;
  const auto minutes = std::chrono::abs(offset).count() / 60;
  char zone_text[32];
  std::snprintf(zone_text, sizeof zone_text, "%c%02lld%02lld", offset < offset.zero() ? '-' : '+',
                static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60));
  return date::format("%FT%T", s + offset) + zone_text;
}

TEST(ScheduleTest, NextActivations) {
  const struct {
    const char* expr;
    const char* zone;  // "" for UTC
    const char* from;
    std::vector<const char*> next;  // successive activations; "never" for none
  } cases[] = {
      // Five fields are seconds-first: a step in the first field is a step of seconds.
      {"*/5 * * * *", "", "2024-01-01T00:00:00+0000",
       {"2024-01-01T00:00:05+0000", "2024-01-01T00:00:10+0000", "2024-01-01T00:00:15+0000"}},
      {"0 */5 * * *", "", "2024-01-01T00:00:00+0000",
       {"2024-01-01T00:05:00+0000", "2024-01-01T00:10:00+0000"}},
      {"15,45 * * * * *", "", "2024-01-01T00:00:45+0000",
       {"2024-01-01T00:01:15+0000", "2024-01-01T00:01:45+0000", "2024-01-01T00:02:15+0000"}},
      {"0 10-40/15 * * * *", "", "2024-01-01T00:00:00+0000",
       {"2024-01-01T00:10:00+0000", "2024-01-01T00:25:00+0000", "2024-01-01T00:40:00+0000",
        "2024-01-01T01:10:00+0000"}},
      // "a/n" runs from a to the end of the field.
      {"0 0 5/6 * * *", "", "2024-01-01T06:00:00+0000",
       {"2024-01-01T11:00:00+0000", "2024-01-01T17:00:00+0000", "2024-01-01T23:00:00+0000",
        "2024-01-02T05:00:00+0000"}},
      {"0 30 9 * * MON-FRI", "", "2024-01-05T10:00:00+0000",
       {"2024-01-08T09:30:00+0000", "2024-01-09T09:30:00+0000"}},
      // Names in any letter case; "?" is a wildcard, so only the day of month counts.
      {"0 0 12 1,15 jan,Jul ?", "", "2024-01-10T00:00:00+0000",
       {"2024-01-15T12:00:00+0000", "2024-07-01T12:00:00+0000", "2024-07-15T12:00:00+0000",
        "2025-01-01T12:00:00+0000"}},
      {"0 0 0 * feb,DEC sAt", "", "2024-01-01T00:00:00+0000",
       {"2024-02-03T00:00:00+0000", "2024-02-10T00:00:00+0000", "2024-02-17T00:00:00+0000",
        "2024-02-24T00:00:00+0000", "2024-12-07T00:00:00+0000"}},
      // Both day fields restricted: either one matching is enough (Friday the 13th runs once).
      {"0 0 0 13 * FRI", "", "2024-09-01T00:00:00+0000",
       {"2024-09-06T00:00:00+0000", "2024-09-13T00:00:00+0000", "2024-09-20T00:00:00+0000",
        "2024-09-27T00:00:00+0000", "2024-10-04T00:00:00+0000", "2024-10-11T00:00:00+0000",
        "2024-10-13T00:00:00+0000", "2024-10-18T00:00:00+0000"}},
      // A wildcard with a step above 1 restricts its field like any list.
      {"0 0 0 */10 * MON", "", "2024-01-01T00:00:00+0000",
       {"2024-01-08T00:00:00+0000", "2024-01-11T00:00:00+0000", "2024-01-15T00:00:00+0000",
        "2024-01-21T00:00:00+0000", "2024-01-22T00:00:00+0000"}},
      {"0 0 0 29 2 *", "", "2024-03-01T00:00:00+0000", {"2028-02-29T00:00:00+0000"}},
      {"0 0 0 30 2 *", "", "2024-01-01T00:00:00+0000", {"never"}},
      // Descriptors.
      {"@yearly", "", "2024-05-05T10:00:00+0000", {"2025-01-01T00:00:00+0000", "2026-01-01T00:00:00+0000"}},
      {"@annually", "", "2024-05-05T10:00:00+0000", {"2025-01-01T00:00:00+0000"}},
      {"@monthly", "", "2024-01-31T12:00:00+0000", {"2024-02-01T00:00:00+0000", "2024-03-01T00:00:00+0000"}},
      {"@weekly", "", "2024-01-01T00:00:00+0000", {"2024-01-07T00:00:00+0000", "2024-01-14T00:00:00+0000"}},
      {"@daily", "", "2024-02-28T23:59:59+0000", {"2024-02-29T00:00:00+0000", "2024-03-01T00:00:00+0000"}},
      {"@midnight", "", "2024-02-28T12:00:00+0000", {"2024-02-29T00:00:00+0000"}},
      {"@hourly", "", "2024-01-01T00:59:59.500+0000", {"2024-01-01T01:00:00+0000", "2024-01-01T02:00:00+0000"}},
      // @every counts from the whole second of the previous activation.
      {"@every 1h30m", "", "2024-01-01T00:00:00.700+0000", {"2024-01-01T01:30:00+0000", "2024-01-01T03:00:00+0000"}},
      {"@every 10s", "Asia/Shanghai", "2024-01-01T00:00:05+0000", {"2024-01-01T08:00:15+0800"}},
      {"@every 500ms", "", "2024-01-01T00:00:00.250+0000", {"2024-01-01T00:00:01+0000", "2024-01-01T00:00:02+0000"}},
      {"@every 1.5s", "", "2024-01-01T00:00:00+0000", {"2024-01-01T00:00:01+0000", "2024-01-01T00:00:02+0000"}},
      {"@every 0.5h", "", "2024-01-01T00:00:00+0000", {"2024-01-01T00:30:00+0000"}},
      // The assistant's zone, and zones named by the expression itself.
      {"0 0 8 * * *", "Asia/Shanghai", "2024-01-01T00:00:00+0000",
       {"2024-01-02T08:00:00+0800", "2024-01-03T08:00:00+0800"}},
      {"0 0 2 * * *", "Asia/Shanghai", "2024-01-01T17:59:59+0000", {"2024-01-02T02:00:00+0800"}},
      {"TZ=America/New_York 0 0 12 * * *", "Asia/Shanghai", "2024-01-01T00:00:00+0000",
       {"2024-01-01T12:00:00-0500"}},
      {"CRON_TZ=Europe/Berlin 0 0 12 * * *", "", "2024-01-01T00:00:00+0000", {"2024-01-01T12:00:00+0100"}},
      // New York: 2024-03-10 02:00 EST jumps to 03:00 EDT; 2024-11-03 02:00 EDT falls back to 01:00 EST.
      {"0 30 2 * * *", "America/New_York", "2024-03-09T00:00:00-0500",
       {"2024-03-09T02:30:00-0500", "2024-03-11T02:30:00-0400", "2024-03-12T02:30:00-0400"}},
      {"0 0 * * * *", "America/New_York", "2024-03-10T00:30:00-0500",
       {"2024-03-10T01:00:00-0500", "2024-03-10T03:00:00-0400", "2024-03-10T04:00:00-0400"}},
      {"0 30 1 * * *", "America/New_York", "2024-11-02T12:00:00-0400",
       {"2024-11-03T01:30:00-0400", "2024-11-04T01:30:00-0500"}},
      {"0 45 1 * * *", "America/New_York", "2024-11-03T01:30:00-0500", {"2024-11-04T01:45:00-0500"}},
      {"0 0 * * * *", "America/New_York", "2024-11-03T00:30:00-0400",
       {"2024-11-03T01:00:00-0400", "2024-11-03T01:00:00-0500", "2024-11-03T02:00:00-0500"}},
      {"0 */30 * * * *", "America/New_York", "2024-11-03T01:15:00-0400",
       {"2024-11-03T01:30:00-0400", "2024-11-03T01:00:00-0500", "2024-11-03T01:30:00-0500",
        "2024-11-03T02:00:00-0500"}},
      // Berlin: 2024-03-31 02:00 CET jumps to 03:00 CEST; 2024-10-27 03:00 CEST falls back to 02:00 CET.
      {"0 30 2 * * *", "Europe/Berlin", "2024-03-30T12:00:00+0100",
       {"2024-04-01T02:30:00+0200", "2024-04-02T02:30:00+0200"}},
      {"0 30 2 * * *", "Europe/Berlin", "2024-10-26T12:00:00+0200",
       {"2024-10-27T02:30:00+0200", "2024-10-28T02:30:00+0100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " in " + (*c.zone ? c.zone : "UTC") + " after " + c.from);
    const auto schedule = Parse(c.expr);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    const platform::TimeZone* zone = Zone(c.zone);
    const platform::TimeZone* shown = schedule->Zone() != nullptr ? schedule->Zone() : zone;
    TimePoint t = At(c.from);
    for (const char* expected : c.next) {
      const TimePoint next = schedule->Next(t, zone);
      const std::string want = std::string(expected) == "never" ? "never" : Show(At(expected), shown);
      ASSERT_EQ(Show(next, shown), want);
      t = next;
    }
  }
}

TEST(ScheduleTest, RejectsBadExpressions) {
  const struct {
    const char* expr;
    const char* error;  // part of the message
  } cases[] = {
      {"", "empty cron expression"},
      {"   ", "empty cron expression"},
      {"* * * *", "expected 5 to 6 fields, found 4"},
      {"* * * * * * *", "expected 5 to 6 fields, found 7"},
      {"60 * * * * *", "second field: end of range (60) above maximum (59): 60"},
      {"* 0-60 * * * *", "minute field: end of range (60) above maximum (59): 0-60"},
      {"* * 24 * * *", "hour field: end of range (24) above maximum (23)"},
      {"* * * 0 * *", "day-of-month field: beginning of range (0) below minimum (1)"},
      {"* * * 32 * *", "day-of-month field: end of range (32) above maximum (31)"},
      {"* * * * 13 *", "month field: end of range (13) above maximum (12)"},
      {"* * * * 0 *", "month field: beginning of range (0) below minimum (1)"},
      {"* * * * * 7", "day-of-week field: end of range (7) above maximum (6)"},
      {"*/0 * * * * *", "step of range should be a positive number"},
      {"1-5/x * * * * *", "bad step \"x\""},
      {"*/ * * * * *", "bad step \"\""},
      {"5-1 * * * * *", "beginning of range (5) beyond end of range (1)"},
      {"1-2-3 * * * * *", "too many hyphens"},
      {"*/2/3 * * * * *", "too many slashes"},
      {"-1 * * * * *", "failed to parse number from \"\""},
      {"a * * * * *", "failed to parse number from \"a\""},
      {"1,,2 * * * * *", "failed to parse number"},
      {"* * * * * mon-xyz", "failed to parse number from \"xyz\""},
      {"* * * * jan-fri *", "failed to parse number from \"fri\""},
      {"*-5 * * * * *", "wildcard"},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"@Daily", "unrecognized descriptor"},
      {"@every", "invalid duration"},
      {"@every 5", "missing unit in duration \"5\""},
      {"@every 1x", "unknown unit \"x\""},
      {"@every h", "invalid duration"},
      {"@every 1h 30m", "unknown unit \"h \""},
      {"@everyday", "unrecognized descriptor"},
      {"TZ=Nowhere/Atlantis 0 * * * * *", "unknown time zone \"Nowhere/Atlantis\""},
      {"TZ=UTC", "missing expression after the time zone"},
      {"TZ=UTC @fortnightly", "unrecognized descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    const auto schedule = Parse(c.expr);
    ASSERT_FALSE(schedule.has_value());
    EXPECT_NE(schedule.error().find(c.error), std::string::npos) << schedule.error();
  }
}

TEST(ScheduleTest, GoDurations) {
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},        {"10s", 10s},    {"1h30m", 90min},       {"1.5h", 90min},
      {"500ms", 500ms},  {"-2m", -2min},  {"+3s", 3s},            {".5s", 500ms},
      {"1.s", 1s},       {"2us", 2us},    {"2\xC2\xB5s", 2us},    {"7ns", 7ns},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(*d, c.want);
  }
  for (const char* bad : {"", "-", "1", ".s", "1.2.3s", "3 s", "9999999999999999999h", "1d"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  // Below a second @every still runs every second; fractions of a second are dropped.
  EXPECT_EQ(Parse("@every 1ms")->Every(), 1s);
  EXPECT_EQ(Parse("@every -5m")->Every(), 1s);
  EXPECT_EQ(Parse("@every 2.9s")->Every(), 2s);
}

TEST(ScheduleTest, NextIsAlwaysLaterOrNeverForDelaysPastTheClockRange) {
  // The clock counts nanoseconds in 64 bits and ends in the year 2262: an activation beyond
  // that is never, not a time that wrapped into the past and fires at once.
  const TimePoint last = TimePoint::max();
  const struct {
    const char* expr;
    TimePoint after;
    bool never;
  } cases[] = {
      {"@every 2100000h", At("2026-01-01T00:00:00+0000"), true},
      {"@every 2562047h", At("2026-01-01T00:00:00+0000"), true},
      {"@every 2562047h47m16s", At("1970-01-01T00:00:00.999+0000"), false},  // the last second
      {"@every 2562047h47m16s", At("1970-01-01T00:00:01+0000"), true},
      {"@every 200000h", At("2026-01-01T00:00:00+0000"), false},
      {"@every 1s", last - 2s, false},
      {"@every 1s", last - 500ms, true},
      {"@every 10s", last - 5s, true},
      {"* * * * * *", last - 500ms, true},
      {"0 0 0 1 1 *", At("2262-01-01T00:00:00+0000"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " after " + std::to_string(c.after.time_since_epoch().count()));
    const auto schedule = Parse(c.expr);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    const TimePoint next = schedule->Next(c.after, nullptr);
    if (c.never) {
      EXPECT_EQ(next, kNever);
    } else {
      EXPECT_GT(next, c.after);
    }
  }
}

TEST(ScheduleTest, ZonesFallBackToTheLocalZone) {
  const auto shanghai = FindZone("Asia/Shanghai");
  ASSERT_TRUE(shanghai.has_value()) << shanghai.error();
  EXPECT_EQ(LoadZone("Asia/Shanghai"), *shanghai);
  EXPECT_FALSE(FindZone("Nowhere/Atlantis").has_value());
  ASSERT_NE(LocalZone(), nullptr);
  EXPECT_EQ(LoadZone("Nowhere/Atlantis"), LocalZone());
}

}  // namespace
}  // namespace agent::assistant::cron
