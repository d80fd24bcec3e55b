#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <date/date.h>

#include "platform/time_zone.h"

namespace agent::assistant::cron {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// What Next gives when a schedule has no activation within five years ("0 0 0 30 2 *"), or
// none that the clock can represent ("@every 2100000h": the clock ends in the year 2262).
inline constexpr TimePoint kNever{};

// A parsed cron expression: either six fields (seconds first) or a constant delay.
//
// Daylight-saving changes: activations are wall-clock times in the zone.
//  - A wall time that the clock jumps over (spring forward) does not exist, so that
//    activation is skipped; the schedule goes on with its next existing match.
//  - A wall time that happens twice (fall back) fires once, at its first occurrence, when the
//    hour field names particular hours: "30 1 * * *"-style jobs do not run twice. When the hour
//    field matches every hour ("*", "*/1", "0-23") the job is periodic within the day, and the
//    repeated hour is run as well, so "every 15 minutes" keeps its period through the change.
class Schedule {
 public:
  // The first activation strictly after `after`, computed in `zone` (null means UTC) unless
  // the expression named its own zone. kNever when there is none within five years or within
  // the clock's range; never a time at or before `after`.
  TimePoint Next(TimePoint after, const platform::TimeZone* zone) const;

  // The zone of a "TZ=" or "CRON_TZ=" prefix; null when the expression had none.
  const platform::TimeZone* Zone() const { return zone_; }

  // The constant delay of "@every"; zero for a field schedule.
  std::chrono::seconds Every() const { return every_; }

 private:
  friend std::expected<Schedule, std::string> Parse(std::string_view expr);

  // Bit n set when value n matches.
  std::uint64_t second_ = 0;
  std::uint64_t minute_ = 0;
  std::uint64_t hour_ = 0;
  std::uint64_t day_of_month_ = 0;
  std::uint64_t month_ = 0;
  std::uint64_t day_of_week_ = 0;
  // A day field written as "*" or "?" does not restrict the day; see DayMatches.
  bool day_of_month_star_ = false;
  bool day_of_week_star_ = false;
  std::chrono::seconds every_{0};
  const platform::TimeZone* zone_ = nullptr;

  bool DayMatches(const date::year_month_day& ymd, date::weekday wd) const;
  bool WallMatch(date::local_seconds from, date::local_seconds limit, date::local_seconds& found) const;
};

// Parses a cron expression:
//   [TZ=Zone |CRON_TZ=Zone ] second minute hour day-of-month month [day-of-week]
// or one of "@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly",
// "@every <duration>" (Go duration syntax; rounded down to whole seconds, at least 1 s).
std::expected<Schedule, std::string> Parse(std::string_view expr);

// Go duration syntax ("1h30m", "10s", "500ms", "1.5h", "-2m"), in nanoseconds.
std::expected<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view text);

// The named zone from the system database, or why it could not be found.
std::expected<const platform::TimeZone*, std::string> FindZone(std::string_view name);

// The machine's own zone; UTC when it cannot be determined; null only without any database.
const platform::TimeZone* LocalZone();

// The named zone, or the local zone when the database lacks it.
const platform::TimeZone* LoadZone(std::string_view name);

}  // namespace agent::assistant::cron
