#include "platform/local_time.h"

namespace agent::platform {

LocalTime LocalTimeAt(std::time_t t) {
  LocalTime local;
  ::localtime_r(&t, &local.fields);
  local.utc_offset_seconds = local.fields.tm_gmtoff;
  local.zone = local.fields.tm_zone != nullptr ? local.fields.tm_zone : "";
  return local;
}

}  // namespace agent::platform
