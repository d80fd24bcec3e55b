#pragma once

#include <ctime>
#include <string>

namespace agent::platform {

// Wall-clock time in the machine's own zone.
struct LocalTime {
  std::tm fields{};           // year, month ... second, as localtime gives them
  long utc_offset_seconds = 0;  // east of UTC positive
  std::string zone;             // the zone's abbreviation, e.g. "CST"; may be empty
};

// Thread-safe: no shared static buffer.
LocalTime LocalTimeAt(std::time_t t);

}  // namespace agent::platform
