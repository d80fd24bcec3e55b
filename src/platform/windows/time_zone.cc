#include "platform/time_zone.h"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <date/date.h>

#include "platform/windows/text.h"

// Windows keeps its own zone database in the registry, under names such as "China Standard
// Time", with rules per year (GetTimeZoneInformationForYear). Zones are asked for by their
// tz database names, so those are mapped to the Windows names first.
namespace agent::platform {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// tz database name -> Windows zone name, after the Unicode CLDR mapping (one entry per
// Windows zone for its main territory, plus common aliases).
constexpr std::pair<std::string_view, std::string_view> kZones[] = {
    {"UTC", "UTC"},
    {"Etc/UTC", "UTC"},
    {"Etc/GMT", "UTC"},
    {"GMT", "UTC"},
    {"Asia/Shanghai", "China Standard Time"},
    {"Asia/Chongqing", "China Standard Time"},
    {"Asia/Hong_Kong", "China Standard Time"},
    {"PRC", "China Standard Time"},
    {"Asia/Taipei", "Taipei Standard Time"},
    {"Asia/Singapore", "Singapore Standard Time"},
    {"Asia/Kuala_Lumpur", "Singapore Standard Time"},
    {"Asia/Tokyo", "Tokyo Standard Time"},
    {"Asia/Seoul", "Korea Standard Time"},
    {"Asia/Kolkata", "India Standard Time"},
    {"Asia/Calcutta", "India Standard Time"},
    {"Asia/Dubai", "Arabian Standard Time"},
    {"Asia/Riyadh", "Arab Standard Time"},
    {"Asia/Bangkok", "SE Asia Standard Time"},
    {"Asia/Jakarta", "SE Asia Standard Time"},
    {"Asia/Ho_Chi_Minh", "SE Asia Standard Time"},
    {"Asia/Manila", "Singapore Standard Time"},
    {"Asia/Karachi", "Pakistan Standard Time"},
    {"Asia/Dhaka", "Bangladesh Standard Time"},
    {"Asia/Tehran", "Iran Standard Time"},
    {"Asia/Jerusalem", "Israel Standard Time"},
    {"Asia/Tashkent", "West Asia Standard Time"},
    {"Asia/Almaty", "Central Asia Standard Time"},
    {"Asia/Yekaterinburg", "Ekaterinburg Standard Time"},
    {"Asia/Novosibirsk", "N. Central Asia Standard Time"},
    {"Asia/Krasnoyarsk", "North Asia Standard Time"},
    {"Asia/Irkutsk", "North Asia East Standard Time"},
    {"Asia/Vladivostok", "Vladivostok Standard Time"},
    {"Asia/Kathmandu", "Nepal Standard Time"},
    {"Asia/Yangon", "Myanmar Standard Time"},
    {"Asia/Ulaanbaatar", "Ulaanbaatar Standard Time"},
    {"Australia/Sydney", "AUS Eastern Standard Time"},
    {"Australia/Melbourne", "AUS Eastern Standard Time"},
    {"Australia/Brisbane", "E. Australia Standard Time"},
    {"Australia/Adelaide", "Cen. Australia Standard Time"},
    {"Australia/Darwin", "AUS Central Standard Time"},
    {"Australia/Perth", "W. Australia Standard Time"},
    {"Australia/Hobart", "Tasmania Standard Time"},
    {"Pacific/Auckland", "New Zealand Standard Time"},
    {"Pacific/Honolulu", "Hawaiian Standard Time"},
    {"Pacific/Fiji", "Fiji Standard Time"},
    {"Europe/London", "GMT Standard Time"},
    {"Europe/Dublin", "GMT Standard Time"},
    {"Europe/Lisbon", "GMT Standard Time"},
    {"Atlantic/Reykjavik", "Greenwich Standard Time"},
    {"Europe/Berlin", "W. Europe Standard Time"},
    {"Europe/Amsterdam", "W. Europe Standard Time"},
    {"Europe/Rome", "W. Europe Standard Time"},
    {"Europe/Stockholm", "W. Europe Standard Time"},
    {"Europe/Vienna", "W. Europe Standard Time"},
    {"Europe/Zurich", "W. Europe Standard Time"},
    {"Europe/Paris", "Romance Standard Time"},
    {"Europe/Madrid", "Romance Standard Time"},
    {"Europe/Brussels", "Romance Standard Time"},
    {"Europe/Copenhagen", "Romance Standard Time"},
    {"Europe/Warsaw", "Central European Standard Time"},
    {"Europe/Budapest", "Central Europe Standard Time"},
    {"Europe/Prague", "Central Europe Standard Time"},
    {"Europe/Athens", "GTB Standard Time"},
    {"Europe/Bucharest", "GTB Standard Time"},
    {"Europe/Helsinki", "FLE Standard Time"},
    {"Europe/Kiev", "FLE Standard Time"},
    {"Europe/Kyiv", "FLE Standard Time"},
    {"Europe/Istanbul", "Turkey Standard Time"},
    {"Europe/Moscow", "Russian Standard Time"},
    {"Africa/Cairo", "Egypt Standard Time"},
    {"Africa/Johannesburg", "South Africa Standard Time"},
    {"Africa/Lagos", "W. Central Africa Standard Time"},
    {"Africa/Nairobi", "E. Africa Standard Time"},
    {"Africa/Casablanca", "Morocco Standard Time"},
    {"America/New_York", "Eastern Standard Time"},
    {"America/Toronto", "Eastern Standard Time"},
    {"America/Chicago", "Central Standard Time"},
    {"America/Denver", "Mountain Standard Time"},
    {"America/Phoenix", "US Mountain Standard Time"},
    {"America/Los_Angeles", "Pacific Standard Time"},
    {"America/Vancouver", "Pacific Standard Time"},
    {"America/Anchorage", "Alaskan Standard Time"},
    {"America/Halifax", "Atlantic Standard Time"},
    {"America/St_Johns", "Newfoundland Standard Time"},
    {"America/Mexico_City", "Central Standard Time (Mexico)"},
    {"America/Bogota", "SA Pacific Standard Time"},
    {"America/Lima", "SA Pacific Standard Time"},
    {"America/Caracas", "Venezuela Standard Time"},
    {"America/Santiago", "Pacific SA Standard Time"},
    {"America/Sao_Paulo", "E. South America Standard Time"},
    {"America/Argentina/Buenos_Aires", "Argentina Standard Time"},
    {"America/Buenos_Aires", "Argentina Standard Time"},
};

std::optional<std::string_view> WindowsName(std::string_view name) {
  for (const auto& [tz, windows_name] : kZones) {
    if (tz == name) return windows_name;
  }
  return std::nullopt;
}

std::string TzName(std::string_view windows_name) {
  for (const auto& [tz, name] : kZones) {
    if (name == windows_name) return std::string(tz);
  }
  return std::string(windows_name);
}

struct Transition {
  SysSeconds at;
  seconds offset_after;
};

// The instant a SYSTEMTIME rule of `year` takes effect, given in local wall time that is
// `utc_offset` ahead of UTC. Rules with wYear 0 name "the n-th weekday of the month" (5 = last).
std::optional<SysSeconds> RuleInstant(const SYSTEMTIME& rule, int year, seconds utc_offset) {
  if (rule.wMonth == 0) return std::nullopt;
  date::sys_days day;
  if (rule.wYear != 0) {
    day = date::year{static_cast<int>(rule.wYear)} / static_cast<int>(rule.wMonth) / static_cast<int>(rule.wDay);
  } else {
    const date::weekday weekday{static_cast<unsigned>(rule.wDayOfWeek)};
    const date::year_month ym = date::year{year} / static_cast<int>(rule.wMonth);
    day = rule.wDay >= 5 ? date::sys_days(ym / weekday[date::last])
                         : date::sys_days(ym / weekday[static_cast<unsigned>(std::max<WORD>(rule.wDay, 1))]);
  }
  const auto wall = day + std::chrono::hours(rule.wHour) + minutes(rule.wMinute) + seconds(rule.wSecond);
  return std::chrono::floor<seconds>(wall) - utc_offset;
}

class WindowsZone final : public TimeZone {
 public:
  WindowsZone(std::string name, std::wstring key) : name_(std::move(name)), key_(std::move(key)) {}
  const std::string& name() const override { return name_; }

  // The rules of one year; false when Windows does not know the zone.
  bool Rules(int year, TIME_ZONE_INFORMATION& info) const {
    DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
    key_.copy(dynamic.TimeZoneKeyName, std::size(dynamic.TimeZoneKeyName) - 1);
    return ::GetTimeZoneInformationForYear(static_cast<USHORT>(year), &dynamic, &info) != FALSE;
  }

  ZoneSpan get_info(SysSeconds t) const override {
    const int year = static_cast<int>(date::year_month_day{std::chrono::floor<date::days>(t)}.year());
    // Transitions of the year before, the year itself and the year after, in order; a span
    // never reaches further than that, so its ends outside are the edges of this window.
    std::vector<Transition> transitions;
    seconds standard_offset{0};
    for (int y = year - 1; y <= year + 1; ++y) {
      TIME_ZONE_INFORMATION info{};
      if (!Rules(y, info)) continue;
      const seconds standard = -minutes(info.Bias + info.StandardBias);
      const seconds daylight = -minutes(info.Bias + info.DaylightBias);
      if (y == year) standard_offset = standard;
      if (info.StandardDate.wMonth == 0 || info.DaylightDate.wMonth == 0) continue;
      if (auto at = RuleInstant(info.DaylightDate, y, standard)) transitions.push_back({*at, daylight});
      if (auto at = RuleInstant(info.StandardDate, y, daylight)) transitions.push_back({*at, standard});
    }
    std::sort(transitions.begin(), transitions.end(), [](const Transition& a, const Transition& b) { return a.at < b.at; });

    const SysSeconds window_begin{date::sys_days{date::year{year - 1} / 1 / 1}.time_since_epoch()};
    const SysSeconds window_end{date::sys_days{date::year{year + 2} / 1 / 1}.time_since_epoch()};
    if (transitions.empty()) return ZoneSpan{window_begin, window_end, standard_offset};
    auto next = std::upper_bound(transitions.begin(), transitions.end(), t,
                                 [](SysSeconds v, const Transition& tr) { return v < tr.at; });
    ZoneSpan span;
    if (next == transitions.begin()) {
      // Before the first transition the other offset of the pair is in force.
      span.begin = window_begin;
      span.offset = transitions.size() > 1 ? transitions[1].offset_after : standard_offset;
    } else {
      span.begin = std::prev(next)->at;
      span.offset = std::prev(next)->offset_after;
    }
    span.end = next == transitions.end() ? window_end : next->at;
    return span;
  }

 private:
  std::string name_;
  std::wstring key_;
};

// Zones found so far, kept for the life of the process.
const TimeZone* Keep(const std::string& name, std::wstring key) {
  static std::mutex mutex;
  static std::map<std::wstring, std::unique_ptr<WindowsZone>> zones;
  std::lock_guard lock(mutex);
  auto& slot = zones[key];
  if (!slot) slot = std::make_unique<WindowsZone>(name, std::move(key));
  return slot.get();
}

int CurrentYear() {
  SYSTEMTIME now{};
  ::GetSystemTime(&now);
  return now.wYear;
}

}  // namespace

Result<const TimeZone*> LocateZone(std::string_view name) {
  const auto windows_name = WindowsName(name);
  if (!windows_name) return std::unexpected(DataError(std::string(name) + " not found in timezone database"));
  WindowsZone probe(std::string(name), windows::Wide(*windows_name));
  TIME_ZONE_INFORMATION info{};
  if (!probe.Rules(CurrentYear(), info)) {
    return std::unexpected(windows::LastError(std::string(name) + " (" + std::string(*windows_name) + ")"));
  }
  return Keep(std::string(name), windows::Wide(*windows_name));
}

Result<const TimeZone*> CurrentZone() {
  DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
  if (::GetDynamicTimeZoneInformation(&dynamic) == TIME_ZONE_ID_INVALID) {
    return std::unexpected(windows::LastError("current time zone"));
  }
  const std::wstring key = dynamic.TimeZoneKeyName;
  if (key.empty()) return std::unexpected(DataError("current time zone has no name"));
  return Keep(TzName(windows::Narrow(key)), key);
}

}  // namespace agent::platform
