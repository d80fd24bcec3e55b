#include "core/util/wall_clock.h"

#include <chrono>

namespace agent::core::util {

std::int64_t GetCurrTSInMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace agent::core::util
