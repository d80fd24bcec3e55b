#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace agent::core::circuitbreaker {

using WallTime = std::chrono::system_clock::time_point;

// The time text of trip records: "2026-12-14 17:15:00.1234 +0800 CST". The fraction of the
// second appears only when it is not zero, without trailing zeros; the offset is the one in
// force at `t` in the zone that `offset` and `abbreviation` describe.
std::string FormatTimeText(WallTime t, std::chrono::seconds offset, std::string_view abbreviation);

// `t` in the local time zone of the process.
std::string LocalTimeText(WallTime t);

// Reads a text of the form above back. The offset fixes the instant; the abbreviation must be
// present but is not looked at, since abbreviations are ambiguous. The error describes what
// could not be read.
std::expected<WallTime, std::string> ParseTimeText(std::string_view text);

}  // namespace agent::core::circuitbreaker
