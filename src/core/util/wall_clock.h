#pragma once

#include <cstdint>

namespace agent::core::util {

// Milliseconds since 1970-01-01 UTC: the collect time of a record.
std::int64_t GetCurrTSInMs();

}  // namespace agent::core::util
