#include "core/circuitbreaker/time_text.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <optional>

#include "platform/local_time.h"

namespace agent::core::circuitbreaker {
namespace {

using namespace std::chrono;

// Reads exactly `width` decimal digits from the front of `text`.
std::optional<int> TakeDigits(std::string_view& text, std::size_t width) {
  if (text.size() < width) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(width);
  return value;
}

bool TakeChar(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

bool IsAbbreviationChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-';
}

}  // namespace

std::string FormatTimeText(WallTime t, seconds offset, std::string_view abbreviation) {
  const auto local = floor<nanoseconds>(t) + offset;
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{local - day};
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (const auto nanos = clock.subseconds().count(); nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  const auto minutes_east = duration_cast<minutes>(offset).count();
  const auto magnitude = minutes_east < 0 ? -minutes_east : minutes_east;
  text += fmt::format(" {}{:02}{:02} {}", minutes_east < 0 ? '-' : '+', magnitude / 60, magnitude % 60, abbreviation);
  return text;
}

std::string LocalTimeText(WallTime t) {
  const auto local = platform::LocalTimeAt(system_clock::to_time_t(floor<seconds>(t)));
  return FormatTimeText(t, seconds(local.utc_offset_seconds), local.zone);
}

std::expected<WallTime, std::string> ParseTimeText(std::string_view text) {
  const auto fail = [text](std::string_view what) {
    return std::unexpected(fmt::format("parsing time \"{}\": {}", text, what));
  };
  std::string_view rest = text;
  const auto y = TakeDigits(rest, 4);
  if (!y || !TakeChar(rest, '-')) return fail("cannot read the year");
  const auto mo = TakeDigits(rest, 2);
  if (!mo || !TakeChar(rest, '-')) return fail("cannot read the month");
  const auto d = TakeDigits(rest, 2);
  if (!d || !TakeChar(rest, ' ')) return fail("cannot read the day");
  const auto h = TakeDigits(rest, 2);
  if (!h || !TakeChar(rest, ':')) return fail("cannot read the hour");
  const auto mi = TakeDigits(rest, 2);
  if (!mi || !TakeChar(rest, ':')) return fail("cannot read the minute");
  const auto s = TakeDigits(rest, 2);
  if (!s) return fail("cannot read the second");

  nanoseconds fraction{0};
  if (TakeChar(rest, '.')) {
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits == 0 || digits > 9) return fail("cannot read the fraction of the second");
    std::int64_t value = 0;
    std::from_chars(rest.data(), rest.data() + digits, value);
    for (std::size_t i = digits; i < 9; ++i) value *= 10;
    fraction = nanoseconds(value);
    rest.remove_prefix(digits);
  }

  if (!TakeChar(rest, ' ') || rest.empty() || (rest.front() != '+' && rest.front() != '-')) {
    return fail("cannot read the zone offset");
  }
  const bool west = rest.front() == '-';
  rest.remove_prefix(1);
  const auto oh = TakeDigits(rest, 2);
  const auto om = TakeDigits(rest, 2);
  if (!oh || !om || *oh > 24 || *om > 59) return fail("cannot read the zone offset");
  if (!TakeChar(rest, ' ') || rest.empty()) return fail("cannot read the zone abbreviation");
  for (char c : rest) {
    if (!IsAbbreviationChar(c)) return fail("cannot read the zone abbreviation");
  }

  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!date.ok()) return fail("day out of range");
  if (*h > 23 || *mi > 59 || *s > 59) return fail("time of day out of range");
  const minutes offset = (west ? -1 : 1) * (hours(*oh) + minutes(*om));
  const sys_seconds whole = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) - offset;
  // The wall clock counts nanoseconds in 64 bits, from the year 1677 to 2262; a four-digit year
  // beyond that range cannot be converted (and cannot be a record the agent wrote).
  if (whole < ceil<seconds>(WallTime::min()) || whole >= floor<seconds>(WallTime::max())) {
    return fail("time out of range");
  }
  return time_point_cast<WallTime::duration>(whole) + fraction;
}

}  // namespace agent::core::circuitbreaker
