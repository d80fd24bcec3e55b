#pragma once

// Numbers as Go's strconv reads and writes them for encoding/json. A JSON number is kept as its
// text until a field of a known type takes it, so an integer field can refuse "1.0" and "1e2"
// and a float field keeps the sign of "-0".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::core::json::detail {

// The value of a number's text (JSON number grammar, already checked) for each kind of field;
// nothing when Go's strconv refuses it: a fraction or exponent for an integer, a sign for an
// unsigned integer, a value out of range. A float that is too small becomes a signed zero,
// as in Go; one that is too large is refused.
std::optional<std::int64_t> ParseInt(std::string_view text);
std::optional<std::uint64_t> ParseUint(std::string_view text);
std::optional<double> ParseFloat64(std::string_view text);
std::optional<float> ParseFloat32(std::string_view text);

// Appends Go's text of a float64 or float32: the shortest digits that read back to the same
// value, laid out without exponent from 1e-6 up to 1e21 (exclusive) and with one outside
// ("1e-7", "1e+21"). Values that are not finite are written as null (Go refuses them).
void AppendFloat(double value, std::string& out);
void AppendFloat32(float value, std::string& out);

}  // namespace agent::core::json::detail
