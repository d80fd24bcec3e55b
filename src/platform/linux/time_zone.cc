#include "platform/time_zone.h"

#include <date/tz.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>

namespace agent::platform {
namespace {

// A zone of the compiled zone database (/usr/share/zoneinfo).
class DatabaseZone final : public TimeZone {
 public:
  explicit DatabaseZone(const date::time_zone* zone) : zone_(zone), name_(zone->name()) {}
  const std::string& name() const override { return name_; }
  ZoneSpan get_info(SysSeconds t) const override {
    const date::sys_info info = zone_->get_info(t);
    return ZoneSpan{info.begin, info.end, info.offset};
  }

 private:
  const date::time_zone* zone_;
  std::string name_;
};

// One wrapper per database zone, kept for the life of the process.
const TimeZone* Wrap(const date::time_zone* zone) {
  static std::mutex mutex;
  static std::map<const date::time_zone*, std::unique_ptr<DatabaseZone>> wrappers;
  std::lock_guard lock(mutex);
  auto& slot = wrappers[zone];
  if (!slot) slot = std::make_unique<DatabaseZone>(zone);
  return slot.get();
}

}  // namespace

Result<const TimeZone*> LocateZone(std::string_view name) {
  try {
    return Wrap(date::locate_zone(name));
  } catch (const std::exception& e) {
    return std::unexpected(DataError(e.what()));
  }
}

Result<const TimeZone*> CurrentZone() {
  try {
    return Wrap(date::current_zone());
  } catch (const std::exception& e) {
    return std::unexpected(DataError(e.what()));
  }
}

}  // namespace agent::platform
