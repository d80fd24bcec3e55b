#pragma once

namespace agent::core::util {

// `number` printed with exactly two decimals (round to nearest of the stored binary value, as
// printf "%.2f" does) and read back: 2.675 is stored just below itself and gives 2.67.
double Limit2Decimal(double number);

}  // namespace agent::core::util
