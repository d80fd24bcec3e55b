#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace agent::platform {

using SysSeconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// A stretch of time over which a zone's offset from UTC stays the same: [begin, end).
struct ZoneSpan {
  SysSeconds begin;
  SysSeconds end;
  std::chrono::seconds offset{0};
};

// A zone of the system's time-zone database.
class TimeZone {
 public:
  virtual ~TimeZone() = default;
  virtual const std::string& name() const = 0;
  // The span that holds `t`.
  virtual ZoneSpan get_info(SysSeconds t) const = 0;
};

// Zones by their database names ("Asia/Shanghai", "UTC"). A zone once found lives as long as
// the process, so callers keep plain pointers.
Result<const TimeZone*> LocateZone(std::string_view name);
// The machine's own zone.
Result<const TimeZone*> CurrentZone();

}  // namespace agent::platform
