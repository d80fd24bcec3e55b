#include "assistant/cron/schedule.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <span>
#include <vector>

namespace agent::assistant::cron {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct NamedValue {
  std::string_view name;
  unsigned value;
};

constexpr NamedValue kMonthNames[] = {
    {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4},  {"may", 5},  {"jun", 6},
    {"jul", 7}, {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12},
};

constexpr NamedValue kDayNames[] = {
    {"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3}, {"thu", 4}, {"fri", 5}, {"sat", 6},
};

struct Bounds {
  std::string_view field;
  unsigned min;
  unsigned max;
  std::span<const NamedValue> names;
};

constexpr Bounds kSecond{"second", 0, 59, {}};
constexpr Bounds kMinute{"minute", 0, 59, {}};
constexpr Bounds kHour{"hour", 0, 23, {}};
constexpr Bounds kDayOfMonth{"day-of-month", 1, 31, {}};
constexpr Bounds kMonth{"month", 1, 12, kMonthNames};
constexpr Bounds kDayOfWeek{"day-of-week", 0, 6, kDayNames};

constexpr std::uint64_t kAllHours = (std::uint64_t{1} << 24) - 1;

struct FieldBits {
  std::uint64_t bits = 0;
  bool star = false;
};

using Error = std::unexpected<std::string>;

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Pieces between separators, empty ones included ("1,,2" has an empty piece).
std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = s.find(separator);
    pieces.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

// Words separated by any run of blanks.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::expected<unsigned, std::string> ParseValue(std::string_view text, const Bounds& bounds) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& named : bounds.names) {
    if (named.name == lower) return named.value;
  }
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), IsDigit)) {
    return Error("failed to parse number from \"" + std::string(text) + "\"");
  }
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

// One element of a list: "*", "?", "n", "a-b", each optionally followed by "/step"; "n/step"
// means "n-max/step". A step above 1 makes even "*/n" a restriction of the field.
std::expected<FieldBits, std::string> ParseRange(std::string_view expr, const Bounds& bounds) {
  const auto range_and_step = Split(expr, '/');
  if (range_and_step.size() > 2) return Error("too many slashes: " + std::string(expr));
  const auto low_and_high = Split(range_and_step[0], '-');
  if (low_and_high.size() > 2) return Error("too many hyphens: " + std::string(expr));

  unsigned start = 0;
  unsigned end = 0;
  unsigned step = 1;
  bool star = false;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    if (low_and_high.size() != 1) return Error("a range cannot start with a wildcard: " + std::string(expr));
    start = bounds.min;
    end = bounds.max;
    star = true;
  } else {
    auto low = ParseValue(low_and_high[0], bounds);
    if (!low) return Error(low.error());
    start = end = *low;
    if (low_and_high.size() == 2) {
      auto high = ParseValue(low_and_high[1], bounds);
      if (!high) return Error(high.error());
      end = *high;
    }
  }
  if (range_and_step.size() == 2) {
    const std::string_view step_text = range_and_step[1];
    if (step_text.empty() || step_text.size() > 9 ||
        !std::all_of(step_text.begin(), step_text.end(), IsDigit)) {
      return Error("bad step \"" + std::string(step_text) + "\": " + std::string(expr));
    }
    step = 0;
    for (char c : step_text) step = step * 10 + static_cast<unsigned>(c - '0');
    if (low_and_high.size() == 1 && !star) end = bounds.max;
    if (step > 1) star = false;
  }
  if (start < bounds.min) {
    return Error("beginning of range (" + std::to_string(start) + ") below minimum (" +
                 std::to_string(bounds.min) + "): " + std::string(expr));
  }
  if (end > bounds.max) {
    return Error("end of range (" + std::to_string(end) + ") above maximum (" +
                 std::to_string(bounds.max) + "): " + std::string(expr));
  }
  if (start > end) {
    return Error("beginning of range (" + std::to_string(start) + ") beyond end of range (" +
                 std::to_string(end) + "): " + std::string(expr));
  }
  if (step == 0) return Error("step of range should be a positive number: " + std::string(expr));

  FieldBits result{.bits = 0, .star = star};
  for (unsigned v = start; v <= end; v += step) result.bits |= std::uint64_t{1} << v;
  return result;
}

std::expected<FieldBits, std::string> ParseField(std::string_view field, const Bounds& bounds) {
  FieldBits result;
  for (std::string_view element : Split(field, ',')) {
    auto range = ParseRange(element, bounds);
    if (!range) return Error(std::string(bounds.field) + " field: " + range.error());
    result.bits |= range->bits;
    result.star = result.star || range->star;
  }
  return result;
}

struct Descriptor {
  std::string_view name;
  std::string_view fields;
};

constexpr Descriptor kDescriptors[] = {
    {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
    {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
    {"@hourly", "0 0 * * * *"},
};

constexpr std::string_view kEvery = "@every";

bool Has(std::uint64_t bits, long long value) { return ((bits >> value) & 1) != 0; }

// The activation `t` as a clock time, or kNever beyond the clock's range (nanoseconds in 64
// bits end in 2262): converting such a time would wrap into the past and fire at once.
TimePoint Representable(date::sys_seconds t) {
  constexpr date::sys_seconds kLast = std::chrono::floor<seconds>(TimePoint::max());
  return t > kLast ? kNever : TimePoint{t};
}

}  // namespace

std::expected<nanoseconds, std::string> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return Error("invalid duration \"" + std::string(text) + "\""); };
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  struct Unit {
    std::string_view name;
    std::uint64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1'000},  // U+03BC Greek small mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds{0};
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!IsDigit(s.front()) && s.front() != '.') return invalid();
    std::size_t i = 0;
    std::uint64_t whole = 0;
    bool had_whole = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > (kLimit - 1) / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      had_whole = true;
    }
    std::uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        had_fraction = true;
        // Digits past what 64 bits can hold add nothing measurable.
        if (fraction <= (kLimit - 1) / 10) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!had_whole && !had_fraction) return invalid();

    std::size_t j = i;
    while (j < s.size() && s[j] != '.' && !IsDigit(s[j])) ++j;
    const std::string_view unit_name = s.substr(i, j - i);
    if (unit_name.empty()) return Error("missing unit in duration \"" + std::string(text) + "\"");
    const auto unit = std::find_if(std::begin(kUnits), std::end(kUnits),
                                   [&](const Unit& u) { return u.name == unit_name; });
    if (unit == std::end(kUnits)) {
      return Error("unknown unit \"" + std::string(unit_name) + "\" in duration \"" +
                   std::string(text) + "\"");
    }
    if (whole > kLimit / unit->nanos) return invalid();
    std::uint64_t value = whole * unit->nanos;
    if (fraction > 0) {
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit->nanos) / scale));
      if (value > kLimit) return invalid();
    }
    total += value;
    if (total > kLimit) return invalid();
    s.remove_prefix(j);
  }
  if (negative) {
    return nanoseconds{total == kLimit ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(total)};
  }
  if (total > kLimit - 1) return invalid();
  return nanoseconds{static_cast<std::int64_t>(total)};
}

std::expected<Schedule, std::string> Parse(std::string_view expr) {
  std::string_view rest = Trim(expr);
  if (rest.empty()) return Error("empty cron expression");

  const platform::TimeZone* zone = nullptr;
  if (rest.starts_with("TZ=") || rest.starts_with("CRON_TZ=")) {
    const auto equals = rest.find('=');
    auto blank = std::find_if(rest.begin(), rest.end(),
                              [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    if (blank == rest.end()) return Error("missing expression after the time zone: " + std::string(rest));
    const auto name = rest.substr(equals + 1, static_cast<std::size_t>(blank - rest.begin()) - equals - 1);
    auto found = FindZone(name);
    if (!found) return Error("unknown time zone \"" + std::string(name) + "\": " + found.error());
    zone = *found;
    rest = Trim(rest.substr(static_cast<std::size_t>(blank - rest.begin())));
  }

  Schedule schedule;
  schedule.zone_ = zone;

  if (rest.starts_with('@')) {
    if (rest.starts_with(kEvery) &&
        (rest.size() == kEvery.size() || std::isspace(static_cast<unsigned char>(rest[kEvery.size()])))) {
      const std::string_view text = Trim(rest.substr(kEvery.size()));
      auto duration = ParseDuration(text);
      if (!duration) return Error("failed to parse duration of " + std::string(rest) + ": " + duration.error());
      // Whole seconds only, and at least one: activations are on the second.
      schedule.every_ = std::max(std::chrono::floor<seconds>(*duration), seconds{1});
      return schedule;
    }
    const auto descriptor = std::find_if(std::begin(kDescriptors), std::end(kDescriptors),
                                         [&](const Descriptor& d) { return d.name == rest; });
    if (descriptor == std::end(kDescriptors)) {
      return Error("unrecognized descriptor: " + std::string(rest));
    }
    rest = descriptor->fields;
  }

  const auto fields = Words(rest);
  if (fields.size() < 5 || fields.size() > 6) {
    return Error("expected 5 to 6 fields, found " + std::to_string(fields.size()) + ": " + std::string(rest));
  }
  const Bounds* bounds[] = {&kSecond, &kMinute, &kHour, &kDayOfMonth, &kMonth, &kDayOfWeek};
  FieldBits parsed[6];
  for (std::size_t i = 0; i < 6; ++i) {
    // A missing day-of-week field matches every day of the week.
    const std::string_view field = i < fields.size() ? fields[i] : std::string_view("*");
    auto bits = ParseField(field, *bounds[i]);
    if (!bits) return Error(bits.error());
    parsed[i] = *bits;
  }
  schedule.second_ = parsed[0].bits;
  schedule.minute_ = parsed[1].bits;
  schedule.hour_ = parsed[2].bits;
  schedule.day_of_month_ = parsed[3].bits;
  schedule.day_of_month_star_ = parsed[3].star;
  schedule.month_ = parsed[4].bits;
  schedule.day_of_week_ = parsed[5].bits;
  schedule.day_of_week_star_ = parsed[5].star;
  return schedule;
}

// Classic cron rule: when both day fields restrict the day, either one matching is enough;
// when one of them is a wildcard, the other alone decides.
bool Schedule::DayMatches(const date::year_month_day& ymd, date::weekday wd) const {
  const bool dom = Has(day_of_month_, static_cast<unsigned>(ymd.day()));
  const bool dow = Has(day_of_week_, wd.c_encoding());
  if (day_of_month_star_ || day_of_week_star_) return dom && dow;
  return dom || dow;
}

// The first wall-clock time in [from, limit) that matches every field.
bool Schedule::WallMatch(date::local_seconds from, date::local_seconds limit,
                         date::local_seconds& found) const {
  date::local_seconds t = from;
  while (t < limit) {
    const auto day = date::floor<date::days>(t);
    const date::year_month_day ymd{day};
    if (!Has(month_, static_cast<unsigned>(ymd.month()))) {
      t = date::local_days{date::year_month_day{ymd.year(), ymd.month(), date::day{1}} + date::months{1}};
      continue;
    }
    if (!DayMatches(ymd, date::weekday{day})) {
      t = day + date::days{1};
      continue;
    }
    const auto time_of_day = t - day;
    const auto h = std::chrono::floor<hours>(time_of_day);
    const auto m = std::chrono::floor<minutes>(time_of_day - h);
    const auto s = time_of_day - h - m;
    if (!Has(hour_, h.count())) {
      t = day + h + hours{1};
      continue;
    }
    if (!Has(minute_, m.count())) {
      t = day + h + m + minutes{1};
      continue;
    }
    if (!Has(second_, s.count())) {
      t += seconds{1};
      continue;
    }
    found = t;
    return true;
  }
  return false;
}

TimePoint Schedule::Next(TimePoint after, const platform::TimeZone* zone) const {
  // Whole seconds in 64 bits reach far beyond the clock, so this arithmetic cannot overflow.
  const date::sys_seconds start = std::chrono::floor<seconds>(after) + seconds{1};
  if (every_ > seconds{0}) return Representable(std::chrono::floor<seconds>(after) + every_);
  if (zone_ != nullptr) zone = zone_;

  const auto to_wall = [](date::sys_seconds t, seconds offset) {
    return date::local_seconds{t.time_since_epoch() + offset};
  };

  if (zone == nullptr) {
    const auto wall = to_wall(start, seconds{0});
    const auto year = date::year_month_day{date::floor<date::days>(wall)}.year();
    const date::local_seconds limit{date::local_days{(year + date::years{6}) / date::January / 1}};
    date::local_seconds found;
    if (!WallMatch(wall, limit, found)) return kNever;
    return Representable(date::sys_seconds{found.time_since_epoch()});
  }

  // Walk the zone's spans of constant offset. Inside one span wall time runs evenly, so the
  // first matching wall time in the span's wall range is the next activation; wall times in a
  // gap between spans never exist and are skipped on their own.
  date::sys_seconds cur = start;
  const auto first = zone->get_info(cur);
  const auto start_year = date::year_month_day{date::floor<date::days>(to_wall(cur, first.offset))}.year();
  const date::local_seconds wall_limit{date::local_days{(start_year + date::years{6}) / date::January / 1}};
  const date::sys_seconds early{date::sys_days{date::year{1800} / date::January / 1}};

  for (;;) {
    const platform::ZoneSpan info = zone->get_info(cur);
    const seconds offset = info.offset;
    const auto wall_from = to_wall(cur, offset);
    // The last span of a zone ends at a far sentinel; bound it before shifting.
    const auto wall_end = info.end.time_since_epoch() > wall_limit.time_since_epoch() + date::days{2}
                              ? wall_limit
                              : std::min(to_wall(info.end, offset), wall_limit);

    // After the clock was set back, the span opens with wall times that already happened in
    // the span before it.
    date::local_seconds repeated_end = to_wall(info.begin, offset);
    if (hour_ != kAllHours && info.begin > early) {
      const auto before = zone->get_info(info.begin - seconds{1});
      if (before.offset > offset) repeated_end += before.offset - offset;
    }

    date::local_seconds found;
    bool ok = WallMatch(std::max(wall_from, repeated_end), wall_end, found);
    if (ok) return Representable(date::sys_seconds{found.time_since_epoch() - offset});
    if (wall_end >= wall_limit) return kNever;
    cur = info.end;
  }
}

std::expected<const platform::TimeZone*, std::string> FindZone(std::string_view name) {
  auto zone = platform::LocateZone(name);
  if (!zone) return Error(zone.error().message);
  return *zone;
}

const platform::TimeZone* LocalZone() {
  if (auto local = platform::CurrentZone()) return *local;
  auto utc = FindZone("Etc/UTC");
  if (utc) return *utc;
  utc = FindZone("UTC");
  return utc ? *utc : nullptr;
}

const platform::TimeZone* LoadZone(std::string_view name) {
  auto zone = FindZone(name);
  return zone ? *zone : LocalZone();
}

}  // namespace agent::assistant::cron
