#include "platform/local_time.h"

#include <windows.h>

#include <cctype>

#include "platform/windows/text.h"

namespace agent::platform {
namespace {

// Windows names zones in words ("China Standard Time"); the short form is their initials.
std::string Abbreviation(std::wstring_view name) {
  const std::string words = windows::Narrow(name);
  if (words == "Coordinated Universal Time" || words.starts_with("UTC")) return "UTC";
  // The zones of Greenwich time, whose initials would read "GST".
  if (words == "GMT Daylight Time") return "BST";
  if (words.starts_with("GMT ") || words.starts_with("Greenwich ")) return "GMT";
  std::string out;
  bool at_word = true;
  for (char c : words) {
    if (c == ' ') {
      at_word = true;
    } else if (at_word) {
      if (std::isupper(static_cast<unsigned char>(c))) out += c;
      at_word = false;
    }
  }
  return out;
}

}  // namespace

LocalTime LocalTimeAt(std::time_t t) {
  LocalTime local;
  ::localtime_s(&local.fields, &t);
  // The local fields read as if they were UTC, less the instant, is the offset in force then.
  std::tm copy = local.fields;
  local.utc_offset_seconds = static_cast<long>(::_mkgmtime(&copy) - t);
  TIME_ZONE_INFORMATION zone{};
  if (::GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID) {
    local.zone = Abbreviation(local.fields.tm_isdst > 0 ? zone.DaylightName : zone.StandardName);
  }
  return local;
}

}  // namespace agent::platform
