#include "core/util/numbers.h"

#include <cstdio>
#include <cstdlib>

namespace agent::core::util {

double Limit2Decimal(double number) {
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), "%.2f", number);
  return std::strtod(buffer, nullptr);
}

}  // namespace agent::core::util
